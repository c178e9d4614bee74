#pragma once
// The ids every backend hands out through the boundary: 1 is the system object; devices,
// process objects, taps and aggregate devices each have their own range, so that no two kinds
// ever share one.

#include <cstdint>
#include <optional>
#include <vector>

#include "audio/audio_types.h"

constexpr AudioObjectID kDeviceObjectBase = 0x10000000;   // + the backend's key of the device
constexpr AudioObjectID kProcessObjectBase = 0x20000000;  // + the pid
constexpr AudioObjectID kTapObjectBase = 0x30000000;
constexpr AudioObjectID kAggregateObjectBase = 0x40000000;
constexpr AudioObjectID kObjectRangeSize = 0x10000000;

inline bool inObjectRange(AudioObjectID object, AudioObjectID base) {
  return object > base && object < base + kObjectRangeSize;
}

inline AudioObjectID processObjectId(std::int32_t pid) { return kProcessObjectBase + static_cast<AudioObjectID>(pid); }
// The pids of process objects; absent when any of them is no process object.
inline std::optional<std::vector<std::int32_t>> processObjectPids(const std::vector<AudioObjectID>& objects) {
  std::vector<std::int32_t> pids;
  for (AudioObjectID object : objects) {
    if (!inObjectRange(object, kProcessObjectBase)) return std::nullopt;
    pids.push_back(static_cast<std::int32_t>(object - kProcessObjectBase));
  }
  return pids;
}
