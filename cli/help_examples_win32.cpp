// cmd and PowerShell set a variable each their own way, and neither takes it in front of the
// command as a POSIX shell does.
#include "help_examples.h"

std::string CHelpExamples::WithVariable(const std::string& variable, const std::string& port,
                                        const std::string& command) {
    return "  set " + variable + "=" + port + "   (cmd), then: " + command + "\n" +
           "  $env:" + variable + "=\"" + port + "\"   (PowerShell), then: " + command + "\n";
}
