#pragma once

#include <cstdint>
#include <string>

#include "audio/platform.h"

// Captures one input device found by UID or name. Returns the exit status.
std::int32_t runCaptureInputDevice(Platform& platform, const std::string& deviceIdStr, std::int64_t sampleRate,
                                   std::int64_t channels);
