/*
 * Routes parsed settings to the function that runs the chosen mode and passes its result back as
 * the exit status. Both tap modes first check that the platform offers process taps and stop with
 * a status message if not; listing and device capture skip that check. Each branch forwards only
 * the settings its mode uses, so options meant for another mode are silently ignored.
 */
#include "cli/dispatch.h"

#include <unistd.h>

#include "base/exit_status.h"
#include "base/host_texts.h"
#include "base/status_line.h"
#include "capture/capture_input_device.h"
#include "capture/capture_process_tap.h"
#include "listing/list_sources.h"

std::int32_t dispatch(const Settings& s, const std::function<Platform&()>& platform) {
  if (s.mode == Mode::list) return runListSources(platform());
  if (s.mode == Mode::captureApp) {
    Platform& p = platform();
    if (!p.offersProcessTaps) {
      emitStatus(kStatusError, kAppCaptureGateMessage, 0);
      return exitCode(ExitStatus::systemTooOld);
    }
    // Exclusions are left empty on purpose: --exclude-* has no effect on an application capture.
    return runCaptureProcessTap(p, {.scope = TapScope::application,
                                    .pid = s.pid,
                                    .bundleId = s.bundleId,
                                    .exeName = s.exeName,
                                    .addedTargets = s.addedTargets,
                                    .excludedTargets = {},
                                    .muteApp = s.muteApp,
                                    .sampleRate = s.sampleRate,
                                    .channels = s.channels});
  }
  if (s.mode == Mode::captureLoopback) {
    Platform& p = platform();
    if (!p.offersProcessTaps) {
      emitStatus(kStatusError, kLoopbackGateMessage, 0);
      return exitCode(ExitStatus::systemTooOld);
    }
    // A loopback capture takes no target and never mutes.
    TapCaptureRequest loopback;
    // Fields not assigned here keep their defaults, so --pid or --add-* given with a loopback
    // changes nothing.
    loopback.scope = TapScope::systemLoopback;
    loopback.excludedTargets = s.excludedTargets;
    loopback.sampleRate = s.sampleRate;
    loopback.channels = s.channels;
    return runCaptureProcessTap(p, loopback);
  }
  if (s.mode == Mode::captureDevice) return runCaptureInputDevice(platform(), s.deviceId, s.sampleRate, s.channels);
  (void)writeAllRetryingEintr(STDERR_FILENO, kUsageText);
  // Reached when no mode option was given; the status is the same even if the usage text could not
  // be written.
  return exitCode(ExitStatus::usage);
}
