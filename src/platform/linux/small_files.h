#pragma once
// Reads of the small text files of /proc and of desktop entries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The whole file, or absent when it cannot be opened; reading stops after 1 MiB, far more
// than any file read here holds.
std::optional<std::string> readSmallFile(const std::string& path);
// The target of a symbolic link, or absent.
std::optional<std::string> readLinkTarget(const std::string& path);
// The executable of a process folder (/proc/PID), by its exe link, without the mark " (deleted)"
// that an executable replaced by an upgrade while it runs keeps; absent when unreadable (a
// kernel thread, another user's process, one that has ended).
std::optional<std::string> readProcessExecutable(const std::string& folder);
// A text that is a pid and nothing else (a /proc folder's name, a line of cgroup.procs):
// digits only, 1 up to the largest pid a 32-bit number holds; absent otherwise.
std::optional<std::int32_t> pidOfText(std::string_view text);
// The text without leading and trailing blanks, tabs and carriage returns.
std::string_view trimBlanks(std::string_view text);
