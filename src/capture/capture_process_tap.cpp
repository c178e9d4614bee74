#include "capture/capture_process_tap.h"

#include <unistd.h>

#include <algorithm>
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

constexpr auto kFollowInterval = std::chrono::milliseconds(100);

// Every application an application capture takes: its target (--pid, --bundle, --exe), then
// the added ones.
std::vector<AppTarget> captureTargets(const TapCaptureRequest& request) {
  std::vector<AppTarget> targets{{request.pid, request.bundleId, request.exeName}};
  targets.insert(targets.end(), request.addedTargets.begin(), request.addedTargets.end());
  return targets;
}

// The process objects an application capture takes: with added targets every one's, each
// resolved alone and each object once.
std::vector<AudioObjectID> resolveCaptureTargets(Platform& platform, const TapCaptureRequest& request) {
  if (request.addedTargets.empty())
    return resolveProcessObjects(platform, request.pid, request.bundleId, request.exeName);
  return resolveTargetsObjects(platform, getCoreAudioProcessObjects(platform.audio), captureTargets(request));
}

// Application mode: the targets' process objects, resolved anew every 0.4 s while nothing
// matches. A stop or a lost server ends the wait at once, with no objects.
std::vector<AudioObjectID> waitForTarget(Platform& platform, const TapCaptureRequest& request) {
  std::vector<AudioObjectID> objects = resolveCaptureTargets(platform, request);
  if (!objects.empty()) return objects;
  emitStatus(kStatusWaiting, waitingMessage(request.bundleId, request.exeName), 0);
  while (objects.empty()) {
    if (gStop.waitFor(kResolveInterval).any()) return {};
    objects = resolveCaptureTargets(platform, request);
  }
  if (gStop.seen().any()) return {};
  return objects;
}

// Loopback mode: what the tap leaves out, this program, its parent and the host first, then
// the applications the request excludes.
std::vector<AudioObjectID> loopbackExclusions(Platform& platform, const std::vector<AudioProcObjectInfo>& objects,
                                              const TapCaptureRequest& request) {
  std::vector<AudioObjectID> excluded = loopbackExclusionList(objects, getpid(), getppid(), HostBundleId);
  for (AudioObjectID id : resolveTargetsObjects(platform, objects, request.excludedTargets))
    if (std::find(excluded.begin(), excluded.end(), id) == excluded.end()) excluded.push_back(id);
  return excluded;
}

// Whether the tap's processes follow the applications while it runs: with applications added
// to a capture or left out of a loopback, those that start, stop and start again are
// followed. A capture of one application keeps the objects it started with.
bool followsApplications(const TapCaptureRequest& request) {
  return request.scope == TapScope::systemLoopback ? !request.excludedTargets.empty() : !request.addedTargets.empty();
}

// Until the stop: whenever the process objects change, the tap's processes are worked out
// again, and set on the tap when they differ.
StopFlag::Seen followApplications(Platform& platform, const TapCaptureRequest& request, AudioObjectID tap,
                                  TapDescription description) {
  // Nothing known at first: objects that came while the tap was being made count as a change.
  std::vector<AudioProcObjectInfo> known;
  for (;;) {
    if (const StopFlag::Seen seen = gStop.waitFor(kFollowInterval); seen.any()) return seen;
    std::vector<AudioProcObjectInfo> objects = getCoreAudioProcessObjects(platform.audio);
    if (objects == known) continue;
    known = objects;
    std::vector<AudioObjectID> processes = request.scope == TapScope::systemLoopback
                                               ? loopbackExclusions(platform, objects, request)
                                               : resolveTargetsObjects(platform, objects, captureTargets(request));
    if (processes == description.processes) continue;
    description.processes = std::move(processes);
    // A tap that cannot follow keeps what it takes; the capture goes on.
    (void)platform.audio.setPropertyData(tap, globalAddress(kAudioTapPropertyDescription), sizeof description,
                                         &description);
  }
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
    processes = loopbackExclusions(platform, getCoreAudioProcessObjects(audio), request);
  } else {
    processes = waitForTarget(platform, request);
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
  const StopFlag::Seen seen =
      followsApplications(request) ? followApplications(platform, request, tap, tapDescription) : gStop.wait();
  // Read once the wait is over: a failed write is recorded before the stop it causes.
  const CaptureEnd end = captureEnd(seen, streamer->writeError(), request.pid, "");
  if (end.exitStatus != exitCode(ExitStatus::ok)) emitStatus(kStatusError, end.message, end.pid);
  return end.exitStatus;
}
