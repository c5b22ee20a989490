/*
 * Chooses the advice from the device node's mode, group and owner: joining the group when that is
 * enough, otherwise a udev rule.
 */
#include "access_advice.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include "udev_rule.h"

std::string AccessAdvice(const std::string& device) {
    struct stat st {};
    if (stat(device.c_str(), &st) != 0) return ": ask for read and write access to " + device;
    const group* gr = getgrgid(st.st_gid);
    // Both bits are needed: mode 0640 lets the group only read, so it gets the udev advice, as
    // does a gid without a group entry.
    if (gr != nullptr && (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP)) {
        const std::string name = gr->gr_name;
        return ": add yourself to the group '" + name + "' (sudo usermod -aG " + name +
               " $USER) and log in again";
    }
    // Its group may not open it either (mode 600): joining a group would not help.
    const passwd* pw = getpwuid(st.st_uid);
    const std::string owner = pw != nullptr ? pw->pw_name : std::to_string(st.st_uid);
    return ": only its owner (" + owner + ") may open it; a udev rule gives a group access, e.g. " +
           UdevRuleFor(device, "dialout") + " in /etc/udev/rules.d/50-serial.rules";
}
