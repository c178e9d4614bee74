#pragma once

#include <string>

// A random (version 4) UUID from the operating system's random source, in its 36-character
// upper-case text form.
std::string newUuidString();
