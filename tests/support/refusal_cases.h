#pragma once
// The images every front end must refuse at load, with the message each gets: one list for the
// engine's tests and the command line's, so a new refusal is added once and checked at both.

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "test_image.h"

struct RefusalCase {
    const char* name;
    std::function<std::string(CTestImages&)> make;  // writes the image, returns its path
    const char* message;
};

inline void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<RefusalCase>& ImageRefusalCases();
