#pragma once
// What a user can do about a device that refused an open for permissions, as the link's message
// says it after the reason: join the device's group, or, where only its owner may open it, how
// this system gives a group access.

#include <string>

// ": add yourself to the group 'dialout' (...)" and the like, beginning with ": ".
std::string AccessAdvice(const std::string& device);
