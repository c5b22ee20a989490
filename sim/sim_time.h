#pragma once
// The simulator's clock: time since the simulator was made. The receiver model is given it
// rather than reading a clock, so a test can step it by hand.

#include <chrono>

using SimTime = std::chrono::nanoseconds;
