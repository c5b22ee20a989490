#pragma once
// The simulator's random choices: one generator per kind of choice and session, so that a
// seed replays a session's choices whatever the other kinds drew.

#include <cstdint>
#include <random>

// The seed of one kind's generator in session nSession (1-based) for the user's seed.
inline std::uint64_t SimStreamSeed(std::uint64_t seed, int nSession, int stream) {
    // splitmix64 of the three: neighbouring seeds give unrelated streams.
    std::uint64_t z = seed + 0x9E3779B97F4A7C15ull * (static_cast<std::uint64_t>(nSession) * 16 +
                                                      static_cast<std::uint64_t>(stream));
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// true with probability rate; draws nothing when the rate is 0, so an unused kind costs its
// stream nothing.
inline bool SimChance(std::mt19937_64& rng, double rate) {
    if (rate <= 0) return false;
    return static_cast<double>(rng() >> 11) * 0x1.0p-53 < rate;
}
