#pragma once
// The name a person knows a running program by.

#include <optional>
#include <string>
#include <string_view>

// The kernel keeps at most this many bytes of a process's name (/proc/PID/comm).
constexpr std::size_t kKernelProcessNameBytes = 15;

// The process name, never cut short: comm itself, unless the kernel cut it to 15 bytes; then
// the file name of the executable, else that of argv[0], whichever begins with comm (a
// program that renamed itself keeps the name it chose).
std::string processName(std::string_view comm, std::string_view executablePath, std::string_view argv0);

// The name shown for an application: its desktop entry's Name, else the application.name its
// audio client declares, else its process name. A declared name that is only the executable's
// file name is the client library's default (pw-play declares "pw-cat", the program its link
// runs), not a choice: the process name, which is what was started, tells more.
std::string displayName(const std::optional<std::string>& desktopEntryName, std::string_view audioClientName,
                        std::string_view processName, std::string_view executablePath);
