#pragma once
// The host time of an I/O block's timestamps: CLOCK_MONOTONIC in nanoseconds, which never
// jumps with the wall clock.

#include <cstdint>
#include <ctime>

inline std::uint64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}
