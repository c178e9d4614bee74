#pragma once
// A pid that a client declares about itself (application.process.id, as every client of the
// PulseAudio-protocol server does) is a claim: nothing checks it. It is believed only when it
// names a live process of the program's own user; otherwise the client stands for no process,
// so that the listing and the capture agree that it belongs to no application.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// claimedPid as a process: absent when it is no pid, when no such process runs
// (ownerOfClaimed absent), or when another user runs it.
std::optional<std::int32_t> believedClaim(std::int64_t claimedPid, std::optional<uid_t> ownerOfClaimed,
                                          uid_t programUser);

// The owner of /proc/PID, absent when the process is gone or has ended (a zombie).
std::optional<uid_t> procProcessOwner(std::int32_t pid, const std::string& procRoot = "/proc");

// The start time of a process (field 22 of /proc/PID/stat, in clock ticks since boot),
// which tells a process from a later one that was given the same pid; absent when gone.
std::optional<std::uint64_t> procStartTime(std::int32_t pid, const std::string& procRoot = "/proc");
// This process as "<pid>:<start time>", and whether such a text names a live process.
std::string processIdentityText(std::int32_t pid, const std::string& procRoot = "/proc");
bool processIdentityAlive(std::string_view identity, const std::string& procRoot = "/proc");
