#pragma once
// CHelpExamples: the --help examples that depend on the system's shell: how a technician sets
// the port's environment variable there before a run.
//
// Thread safety: value functions; any thread.

#include <string>

class CHelpExamples {
public:
    // The example lines (each "  ..." and ending in a newline) that set variable to port and
    // then run command.
    static std::string WithVariable(const std::string& variable, const std::string& port,
                                    const std::string& command);
};
