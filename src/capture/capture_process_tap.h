#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/platform.h"
#include "audio/process_objects.h"
#include "base/output_format.h"

// What a process tap records: one application's processes, or everything but this
// program, its parent and the host.
enum class TapScope { application, systemLoopback };

struct TapCaptureRequest {
  TapScope scope = TapScope::application;
  // The target application (application scope only).
  std::int32_t pid = 0;
  std::string bundleId;
  std::string exeName;
  // More applications mixed into an application capture, each resolved alone.
  std::vector<AppTarget> addedTargets;
  // Applications a loopback leaves out beside this program, its parent and the host.
  std::vector<AppTarget> excludedTargets;
  bool muteApp = false;
  // The PCM stream written to standard output.
  std::int64_t sampleRate = kDefaultOutputRate;
  std::int64_t channels = kDefaultOutputChannels;
};

// Application or loopback capture. Returns the exit status.
std::int32_t runCaptureProcessTap(Platform& platform, const TapCaptureRequest& request);
