// Placeholder until the capture modes land.
#include "capture/capture_input_device.h"
#include "capture/capture_process_tap.h"

// Both capture entry points return 0 at once, whatever their arguments, without using the platform
// or producing any audio.
std::int32_t runCaptureProcessTap(Platform&, bool, std::int32_t, const std::string&, const std::string&, std::int64_t,
                                  std::int64_t, bool) {
  return 0;
}
std::int32_t runCaptureInputDevice(Platform&, const std::string&, std::int64_t, std::int64_t) { return 0; }
