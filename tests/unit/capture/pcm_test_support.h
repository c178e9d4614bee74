#pragma once
// Shared by the streamer tests.

#include <deque>
#include <mutex>

#include "base/stop_flag.h"

// A stop flag of a test's own, never destroyed: detached writer threads may still read it.
inline StopFlag& newStopFlag() {
  static std::mutex guard;
  static auto* flags = new std::deque<StopFlag>;
  std::lock_guard hold(guard);
  return flags->emplace_back();
}
