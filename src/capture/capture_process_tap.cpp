#include "capture/capture_process_tap.h"

#include <unistd.h>

#include <chrono>

#include "audio/process_objects.h"
#include "capture/capture_session.h"
#include "capture/pcm_pipe_streamer.h"
#include "capture/tap_setup.h"
#include "cli/host_bundle_id.h"
#include "cli/status_line.h"
#include "cli/stop_flag.h"

namespace {

constexpr auto kResolveInterval = std::chrono::milliseconds(400);

// Application mode: the target's process objects, resolved anew every 0.4 s while nothing
// matches. A stop or a lost server ends the wait at once, with no objects.
std::vector<AudioObjectID> waitForTarget(Platform& platform, std::int32_t pid, const std::string& bundleId,
                                         const std::string& exeName) {
  std::vector<AudioObjectID> objects = resolveProcessObjects(platform, pid, bundleId, exeName);
  if (!objects.empty()) return objects;
  emitStatus("waiting", waitingMessage(bundleId, exeName), 0);
  while (objects.empty()) {
    if (gStop.waitFor(kResolveInterval).any()) return {};
    objects = resolveProcessObjects(platform, pid, bundleId, exeName);
  }
  if (gStop.seen().any()) return {};
  return objects;
}

}  // namespace

std::int32_t runCaptureProcessTap(Platform& platform, bool isGlobalLoopback, std::int32_t pid,
                                  const std::string& bundleId, const std::string& exeName, std::int64_t sampleRate,
                                  std::int64_t channels, bool muteApp) {
  startSignalAndStdinWatchers();
  AudioHardware& audio = platform.audio;
  // Before the wait for the application, so that a server lost meanwhile ends the wait too.
  const SourceListener serverListener =
      listenForLoss(audio, kAudioObjectSystemObject, kAudioHardwarePropertyServiceRestarted, kServerLostEvent);

  std::vector<AudioObjectID> processes;
  if (isGlobalLoopback) {
    processes = loopbackExclusionList(getCoreAudioProcessObjects(audio), getpid(), getppid(), HostBundleId);
  } else {
    processes = waitForTarget(platform, pid, bundleId, exeName);
    if (processes.empty()) {
      const CaptureEnd end = captureEnd(gStop.seen(), 0, pid, "");
      if (end.exitStatus != 0) emitStatus("error", end.message, end.pid);
      stopListening(audio, serverListener);
      return end.exitStatus;
    }
  }

  const TapDescription tapDescription =
      makeTapDescription(isGlobalLoopback, std::move(processes), muteApp, newUuidString());
  AudioObjectID tap = kAudioObjectUnknown;
  OSStatus status = audio.createProcessTap(tapDescription, &tap);
  if (status != kAudioHardwareNoError || tap == kAudioObjectUnknown) {
    emitStatus("error",
               failedCallMessage("AudioHardwareCreateProcessTap", status) +
                   ". Grant 'System Audio Recording Only' permission in System Settings > Privacy & Security.");
    stopListening(audio, serverListener);
    return 2;
  }

  AudioStreamBasicDescription format{};
  std::uint32_t formatSize = sizeof format;
  const OSStatus formatStatus =
      audio.getPropertyData(tap, globalAddress(kAudioTapPropertyFormat), &formatSize, &format);
  const double tapRate = formatStatus == kAudioHardwareNoError ? format.mSampleRate : 48000.0;

  const std::string uidUuid = newUuidString();
  const std::string nameUuid = newUuidString();
  const AggregateDeviceDescription aggregateDescription =
      makeAggregateDeviceDescription(HostBundleId, uidUuid, nameUuid, tapDescription.uuid);
  AudioObjectID device = kAudioObjectUnknown;
  status = audio.createAggregateDevice(aggregateDescription, &device);
  if (status != kAudioHardwareNoError || device == kAudioObjectUnknown) {
    emitStatus("error", failedCallMessage("AudioHardwareCreateAggregateDevice", status));
    audio.destroyProcessTap(tap);
    stopListening(audio, serverListener);
    return 3;
  }

  const double sourceRate = usableSourceRate(tapRate);
  const auto streamer = PcmPipeStreamer::create(sampleRate, channels);
  AudioDeviceIOProcID proc = 0;
  status = audio.createIOProcIDWithBlock(&proc, device, makePushBlock(streamer, sourceRate));
  if (status != kAudioHardwareNoError || proc == 0) {
    emitStatus("error", failedCallMessage("AudioDeviceCreateIOProcIDWithBlock", status));
    streamer->close();
    audio.destroyAggregateDevice(device);
    audio.destroyProcessTap(tap);
    stopListening(audio, serverListener);
    return 4;
  }

  status = audio.deviceStart(device, proc);
  if (status != kAudioHardwareNoError) {
    emitStatus("error", failedCallMessage("AudioDeviceStart", status));
    audio.destroyIOProcID(device, proc);
    streamer->close();
    audio.destroyAggregateDevice(device);
    audio.destroyProcessTap(tap);
    stopListening(audio, serverListener);
    return 5;
  }

  emitStatus("capturing", "Live macOS audio tap started", pid);
  const StopFlag::Seen seen = gStop.wait();
  // Read once the wait is over: a failed write is recorded before the stop it causes.
  const CaptureEnd end = captureEnd(seen, streamer->writeError(), pid, "");
  if (end.exitStatus != 0) emitStatus("error", end.message, end.pid);

  audio.deviceStop(device, proc);
  audio.destroyIOProcID(device, proc);
  streamer->close();
  audio.destroyAggregateDevice(device);
  audio.destroyProcessTap(tap);
  stopListening(audio, serverListener);
  return end.exitStatus;
}
