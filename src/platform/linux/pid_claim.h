#pragma once
// A pid that a sound-server client declares about itself (application.process.id) is a
// claim: it is believed only when it names a live process that runs as the same user.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The owner of a live process, absent when there is none (or it has ended).
using ProcessOwnerLookup = std::function<std::optional<uid_t>(std::int32_t pid)>;

// The claimed pid when the claim is a whole positive number naming a live process of user.
std::optional<std::int32_t> believedPidClaim(std::string_view claim, uid_t user, const ProcessOwnerLookup& ownerOf);

// The owner of /proc/PID, absent when the process is gone or has ended (a zombie).
std::optional<uid_t> procProcessOwner(std::int32_t pid, const std::string& procRoot = "/proc");

// The start time of a process (field 22 of /proc/PID/stat, in clock ticks since boot),
// which tells a process from a later one that was given the same pid; absent when gone.
std::optional<std::uint64_t> procStartTime(std::int32_t pid, const std::string& procRoot = "/proc");
// This process as "<pid>:<start time>", and whether such a text names a live process.
std::string processIdentityText(std::int32_t pid, const std::string& procRoot = "/proc");
bool processIdentityAlive(std::string_view identity, const std::string& procRoot = "/proc");
