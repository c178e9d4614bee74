#pragma once
// The audio service's process objects, and the resolution of a target application to them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_hardware.h"
#include "audio/platform.h"

struct AudioProcObjectInfo {
  AudioObjectID objectId = 0;
  std::int32_t pid = 0;
  std::string bundleId;
  bool isRunningOutput = false;
  friend bool operator==(const AudioProcObjectInfo&, const AudioProcObjectInfo&) = default;
};

// One application named on the command line: by pid (1 or more), app id or executable name,
// one of them.
struct AppTarget {
  std::int32_t pid = 0;
  std::string bundleId;
  std::string exeName;
  friend bool operator==(const AppTarget&, const AppTarget&) = default;
};

// In the service's order; objects whose pid is below 1 are left out. Never fails.
std::vector<AudioProcObjectInfo> getCoreAudioProcessObjects(AudioHardware& audio);

// Reads the process objects and the workspace afresh and applies the resolution rules.
std::vector<AudioObjectID> resolveProcessObjects(Platform& platform, std::int32_t targetPid, std::string_view bundleId,
                                                 std::string_view exeName);

// The same for several targets over one read of the objects and the workspace, given those
// objects: every target's objects, each once (matchTargetsObjects).
std::vector<AudioObjectID> resolveTargetsObjects(Platform& platform, const std::vector<AudioProcObjectInfo>& objects,
                                                 const std::vector<AppTarget>& targets);
