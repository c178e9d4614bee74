#include "capture/capture_process_tap.h"

#include <unistd.h>

#include <chrono>

#include "audio/process_objects.h"
#include "base/exit_status.h"
#include "base/host_bundle_id.h"
#include "base/host_texts.h"
#include "base/status_line.h"
#include "base/stop_flag.h"
#include "capture/capture_session.h"
#include "capture/pcm_pipe_streamer.h"
#include "capture/random_uuid.h"
#include "capture/tap_setup.h"
#include "capture/teardown_stack.h"

namespace {

constexpr auto kResolveInterval = std::chrono::milliseconds(400);

// Application mode: the target's process objects, resolved anew every 0.4 s while nothing
// matches. A stop or a lost server ends the wait at once, with no objects.
std::vector<AudioObjectID> waitForTarget(Platform& platform, std::int32_t pid, const std::string& bundleId,
                                         const std::string& exeName) {
  std::vector<AudioObjectID> objects = resolveProcessObjects(platform, pid, bundleId, exeName);
  if (!objects.empty()) return objects;
  emitStatus(kStatusWaiting, waitingMessage(bundleId, exeName), 0);
  while (objects.empty()) {
    if (gStop.waitFor(kResolveInterval).any()) return {};
    objects = resolveProcessObjects(platform, pid, bundleId, exeName);
  }
  if (gStop.seen().any()) return {};
  return objects;
}

}  // namespace

std::int32_t runCaptureProcessTap(Platform& platform, const TapCaptureRequest& request) {
  startSignalAndStdinWatchers();
  const bool isGlobalLoopback = request.scope == TapScope::systemLoopback;
  AudioHardware& audio = platform.audio;

  TeardownStack teardown;
  // Before the wait for the application, so that a server lost meanwhile ends the wait too.
  const SourceListener serverListener =
      listenForLoss(audio, kAudioObjectSystemObject, kAudioHardwarePropertyServiceRestarted, kServerLostEvent);
  teardown.push([&audio, serverListener] { stopListening(audio, serverListener); });

  std::vector<AudioObjectID> processes;
  if (isGlobalLoopback) {
    processes = loopbackExclusionList(getCoreAudioProcessObjects(audio), getpid(), getppid(), HostBundleId);
  } else {
    processes = waitForTarget(platform, request.pid, request.bundleId, request.exeName);
    if (processes.empty()) {
      const CaptureEnd end = captureEnd(gStop.seen(), 0, request.pid, "");
      if (end.exitStatus != exitCode(ExitStatus::ok)) emitStatus(kStatusError, end.message, end.pid);
      return end.exitStatus;
    }
  }

  const TapDescription tapDescription =
      makeTapDescription(isGlobalLoopback, std::move(processes), request.muteApp, newUuidString());
  AudioObjectID tap = kAudioObjectUnknown;
  OSStatus status = audio.createProcessTap(tapDescription, &tap);
  if (status != kAudioHardwareNoError || tap == kAudioObjectUnknown) {
    emitStatus(kStatusError, tapCreationFailedMessage(status));
    return exitCode(ExitStatus::tapNotCreated);
  }
  teardown.push([&audio, tap] { audio.destroyProcessTap(tap); });

  AudioStreamBasicDescription format{};
  std::uint32_t formatSize = sizeof format;
  const OSStatus formatStatus =
      audio.getPropertyData(tap, globalAddress(kAudioTapPropertyFormat), &formatSize, &format);
  const double tapRate = formatStatus == kAudioHardwareNoError ? format.mSampleRate : kAssumedSourceRate;

  const std::string uidUuid = newUuidString();
  const std::string nameUuid = newUuidString();
  const AggregateDeviceDescription aggregateDescription =
      makeAggregateDeviceDescription(HostBundleId, uidUuid, nameUuid, tapDescription.uuid);
  AudioObjectID device = kAudioObjectUnknown;
  status = audio.createAggregateDevice(aggregateDescription, &device);
  if (status != kAudioHardwareNoError || device == kAudioObjectUnknown) {
    emitStatus(kStatusError, failedCallMessage("AudioHardwareCreateAggregateDevice", status));
    return exitCode(ExitStatus::aggregateDeviceNotCreated);
  }
  teardown.push([&audio, device] { audio.destroyAggregateDevice(device); });

  // The service converts to the host's rate where it can; the streamer then passes through.
  const double sourceRate = requestDeliveredRate(audio, device, double(request.sampleRate), usableSourceRate(tapRate));
  const auto streamer = PcmPipeStreamer::create(request.sampleRate, request.channels);
  teardown.push([streamer] { streamer->close(); });
  AudioDeviceIOProcID proc = 0;
  status = audio.createIOProcIDWithBlock(&proc, device, makePushBlock(streamer, sourceRate));
  if (status != kAudioHardwareNoError || proc == 0) {
    emitStatus(kStatusError, failedCallMessage("AudioDeviceCreateIOProcIDWithBlock", status));
    return exitCode(ExitStatus::tapIoProcNotCreated);
  }
  teardown.push([&audio, device, proc] { audio.destroyIOProcID(device, proc); });

  status = audio.deviceStart(device, proc);
  if (status != kAudioHardwareNoError) {
    emitStatus(kStatusError, failedCallMessage("AudioDeviceStart", status));
    return exitCode(ExitStatus::tapDeviceNotStarted);
  }
  teardown.push([&audio, device, proc] { audio.deviceStop(device, proc); });

  emitStatus(kStatusCapturing, kTapCaptureStartedMessage, request.pid);
  const StopFlag::Seen seen = gStop.wait();
  // Read once the wait is over: a failed write is recorded before the stop it causes.
  const CaptureEnd end = captureEnd(seen, streamer->writeError(), request.pid, "");
  if (end.exitStatus != exitCode(ExitStatus::ok)) emitStatus(kStatusError, end.message, end.pid);
  return end.exitStatus;
}
