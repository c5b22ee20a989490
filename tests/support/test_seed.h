#pragma once
// The seed of a randomised test: QUORVEL_TEST_SEED when set (to replay a failure), else a fresh
// one. Either way it is printed with the way to replay it.

unsigned TestSeed();
