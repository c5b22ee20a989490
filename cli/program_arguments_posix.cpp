#include "program_arguments.h"

std::vector<std::string> CProgramArguments::Utf8(int argc, char** argv) {
    // The bytes as given: file names here are bytes, and the desktop's are UTF-8.
    return std::vector<std::string>(argv, argv + argc);
}
