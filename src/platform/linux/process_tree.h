#pragma once
// An application on Linux is a process tree: browsers and Electron applications play from a
// helper child that runs the same executable as the main process, and nothing else need tie
// the helper to the application (no systemd scope when it was started from a terminal). So a
// process's audio belongs to its application root: its top-most ancestor that runs the same
// executable.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// One process as /proc tells it.
struct ProcessRecord {
  std::int32_t pid = 0;
  std::int32_t parentPid = 0;
  std::string executable;       // the target of /proc/PID/exe; "" when it cannot be read
  std::uint64_t startTime = 0;  // clock ticks after boot, /proc/PID/stat's 22nd field
  uid_t owner = 0;              // the owner of /proc/PID
  friend bool operator==(const ProcessRecord&, const ProcessRecord&) = default;
};

// A process by its pid; absent when there is none.
using ProcessLookup = std::function<std::optional<ProcessRecord>(std::int32_t pid)>;

// The application root of pid: walks up through parents while each runs the same executable
// as pid. A parent that started after its child is not its parent but a new process under a
// reused pid, and ends the walk. A process without a record, or whose executable cannot be
// read, is its own root.
std::int32_t applicationRoot(std::int32_t pid, const ProcessLookup& lookup);

// The state, the parent pid and the start time from the text of /proc/PID/stat; absent when
// it is not such a text. The process name in parentheses may itself hold parentheses and
// blanks.
struct StatFields {
  char state = 0;  // 'Z': a zombie, which has ended
  std::int32_t parentPid = 0;
  std::uint64_t startTime = 0;
  friend bool operator==(const StatFields&, const StatFields&) = default;
};
std::optional<StatFields> parseProcStat(std::string_view stat);

// The record of a running process; procRoot stands for /proc.
std::optional<ProcessRecord> readProcessRecord(std::int32_t pid, const std::string& procRoot = "/proc");

// The process that a pid an audio client declares stands for, told from /proc: the pid's
// application root; a pid that is only the client's claim stands for none (absent) unless it
// is believed (believedClaim: a live process of the program's user).
std::optional<std::int32_t> processOfDeclaredPid(std::int32_t pid, bool claimed, const std::string& procRoot = "/proc");
