#pragma once
// A pid that a client declares about itself (application.process.id, as every client of the
// PulseAudio-protocol server does) is a claim: nothing checks it. It is believed only when it
// names a live process of the program's own user; otherwise the client stands for no process,
// so that the listing and the capture agree that it belongs to no application.

#include <sys/types.h>

#include <cstdint>
#include <optional>

// claimedPid as a process: absent when it is no pid, when no such process runs
// (ownerOfClaimed absent), or when another user runs it.
std::optional<std::int32_t> believedClaim(std::int64_t claimedPid, std::optional<uid_t> ownerOfClaimed,
                                          uid_t programUser);
