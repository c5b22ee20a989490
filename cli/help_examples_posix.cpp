/*
 * Builds a one-line shell example whose assignment prefix sets the variable for that command
 * alone.
 */
#include "help_examples.h"

std::string CHelpExamples::WithVariable(const std::string& variable, const std::string& port,
                                        const std::string& command) {
    return "  " + variable + "=" + port + " " + command + "\n";
}
