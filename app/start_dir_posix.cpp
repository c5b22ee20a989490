/*
 * Reads the current directory, with a failed lookup reported in error instead of thrown.
 */
#include <filesystem>
#include <system_error>

#include "start_dir.h"

int CStartDir::ReadCurrentDirectory(std::string& dir) {
    std::error_code error;
    dir = std::filesystem::current_path(error).string();
    return error ? 0 : 1;
}
