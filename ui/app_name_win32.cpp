/*
 * Cuts the running executable's path down to the bare file name.
 */
#include "app_name_win32.h"

#include <windows.h>

std::string AppName() {
    char path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // A return equal to the buffer size means the path was cut; the name is then empty.
    std::string name(path, n < sizeof path ? n : 0);
    const size_t slash = name.find_last_of("\\/");
    if (slash != std::string::npos) name.erase(0, slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}
