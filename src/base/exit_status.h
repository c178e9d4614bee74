#pragma once
// The process's exit statuses, which the host reads. A number may mean one thing in one mode
// and another in the other: each mode has names of its own for its failures.

#include <cstdint>

enum class ExitStatus : std::int32_t {
  ok = 0,  // the listing, or a capture that ended by an orderly stop
  usage = 1,
  // application and loopback capture
  tapNotCreated = 2,
  aggregateDeviceNotCreated = 3,
  tapIoProcNotCreated = 4,
  tapDeviceNotStarted = 5,
  // input-device capture
  deviceNotFound = 2,
  deviceIoProcNotAttached = 3,
  deviceNotStarted = 4,
  // both capture modes
  sourceLost = 6,
  // any mode: standard output failed (not a reader gone during a capture)
  outputFailed = 7,
  // a capture mode that the system does not offer
  systemTooOld = 10,
};

constexpr std::int32_t exitCode(ExitStatus status) { return static_cast<std::int32_t>(status); }
