/*
 * Takes a decimal seed from the environment or draws one, and flushes the replay line so that a
 * later abort cannot lose it.
 */
#include "test_seed.h"

#include <cstdio>
#include <cstdlib>
#include <random>

unsigned TestSeed() {
    unsigned seed;
    if (const char* given = std::getenv("QUORVEL_TEST_SEED"); given != nullptr && *given != 0) {
        seed = static_cast<unsigned>(std::strtoul(given, nullptr, 10));
    } else {
        seed = std::random_device{}();
    }
    std::printf("seed %u (replay with QUORVEL_TEST_SEED=%u)\n", seed, seed);
    std::fflush(stdout);
    return seed;
}
