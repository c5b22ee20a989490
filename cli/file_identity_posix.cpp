/*
 * Both questions end in the same stat comparison: a port name is first mapped to its device path,
 * and a name stat cannot resolve makes the answer false.
 */
#include <sys/stat.h>

#include "file_identity.h"
#include "serial/port_map.h"

namespace {

bool Identity(const std::string& path, struct stat& st) {
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

}  // namespace

bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    return Identity(a, sa) && Identity(b, sb) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool IsPortDevice(const std::string& path, const std::string& port) {
    return SameFile(path, CPortMap::DevicePath(port));
}
