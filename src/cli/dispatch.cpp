#include "cli/dispatch.h"

#include <unistd.h>

#include "capture/capture_input_device.h"
#include "capture/capture_process_tap.h"
#include "cli/status_line.h"
#include "listing/list_sources.h"

std::int32_t dispatch(const Settings& s, const std::function<Platform&()>& platform) {
  if (s.mode == Mode::list) return runListSources(platform());
  if (s.mode == Mode::captureApp) {
    Platform& p = platform();
    if (!p.offersProcessTaps) {
      emitStatus("error", kAppCaptureGateMessage, 0);
      return 10;
    }
    return runCaptureProcessTap(p, false, s.pid, s.bundleId, s.exeName, s.sampleRate, s.channels, s.muteApp);
  }
  if (s.mode == Mode::captureLoopback) {
    Platform& p = platform();
    if (!p.offersProcessTaps) {
      emitStatus("error", kLoopbackGateMessage, 0);
      return 10;
    }
    return runCaptureProcessTap(p, true, 0, "", "", s.sampleRate, s.channels, false);
  }
  if (s.mode == Mode::captureDevice) return runCaptureInputDevice(platform(), s.deviceId, s.sampleRate, s.channels);
  (void)writeAllRetryingEintr(STDERR_FILENO, kUsageText);
  return 1;
}
