/*
 * Checks CSha256 against fixed pairs of input and digest. Each message goes through the one-shot
 * Hex, then in pieces through one object, then whole through that same object after Reset, and all
 * three results must match the same lowercase hex text.
 */
#include "transfer/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Vector {
    std::string input;
    // Copies of input joined into the message, so the million-byte case is written as one letter.
    size_t repeat;
    const char* digest;
};

class Sha256Vectors : public ::testing::TestWithParam<Vector> {};

TEST_P(Sha256Vectors, MatchesTheKnownDigest) {
    const Vector v = GetParam();
    std::string all;
    for (size_t i = 0; i < v.repeat; ++i) all += v.input;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(all.data());
    EXPECT_EQ(CSha256::Hex(bytes, all.size()), v.digest);
    // Fed in uneven pieces, across block edges, the digest is the same.
    CSha256 sha;
    // Pieces run 1, 14, 27 and so on up to 105, then wrap to 21; at advances by the old step
    // before step changes. An empty message skips the loop, so Finish runs without any Add.
    for (size_t at = 0, step = 1; at < all.size(); at += step, step = step % 97 + 13)
        sha.Add(bytes + at, std::min(step, all.size() - at));
    const auto digest = sha.Finish();
    std::string hex;
    for (auto b : digest) {
        // Two hex digits and the terminating null.
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    EXPECT_EQ(hex, v.digest);
    // After a Reset the same object digests afresh.
    sha.Reset();
    sha.Add(bytes, all.size());
    EXPECT_EQ(sha.FinishHex(), v.digest);
}

INSTANTIATE_TEST_SUITE_P(
    Known, Sha256Vectors,
    ::testing::Values(
        Vector{"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        Vector{"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        Vector{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
               "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        Vector{"a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        Vector{std::string(64, 'x'), 1,
               "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"}));

}  // namespace
