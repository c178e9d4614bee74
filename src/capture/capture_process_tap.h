#pragma once

#include <cstdint>
#include <string>

#include "audio/platform.h"

// Application capture (isGlobalLoopback false) or loopback capture. Returns the exit status.
std::int32_t runCaptureProcessTap(Platform& platform, bool isGlobalLoopback, std::int32_t pid,
                                  const std::string& bundleId, const std::string& exeName, std::int64_t sampleRate,
                                  std::int64_t channels, bool muteApp);
