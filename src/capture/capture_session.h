#pragma once
// What both capture modes do once their source exists: the I/O block, the listeners that
// tell the capture its source is gone, the wait, and how a run that was capturing ends.

#include <cstdint>
#include <memory>
#include <string>

#include "audio/audio_hardware.h"
#include "base/exit_status.h"
#include "base/stop_flag.h"
#include "capture/pcm_pipe_streamer.h"

// The I/O block: one push of the input buffer list per cycle, nothing else. It holds the
// streamer until the audio service releases the block.
AudioDeviceIOBlock makePushBlock(std::shared_ptr<PcmPipeStreamer> streamer, double sourceRate);

// The rate a source is taken to run at when the audio service reports none it could use.
constexpr double kAssumedSourceRate = 48000.0;

// Asks the service to deliver the aggregate device's audio at the host's rate (as Core Audio
// lets a capture set its aggregate device's nominal sample rate), so that the service's own
// converter does the work: the rate the device then delivers, or otherwise when the service
// cannot.
double requestDeliveredRate(AudioHardware& audio, AudioObjectID device, double wanted, double otherwise);
// The rate to resample from: the one reported when it is a positive finite number, else
// kAssumedSourceRate.
double usableSourceRate(double reported);

// Events the capture's listeners note on the stop flag.
inline constexpr std::uint32_t kServerLostEvent = 1u << 0;
inline constexpr std::uint32_t kDeviceGoneEvent = 1u << 1;

// One registered listener, as its removal needs it; id 0 when the service refused it.
struct SourceListener {
  AudioObjectID object = kAudioObjectUnknown;
  AudioObjectPropertyAddress address;
  AudioObjectPropertyListenerID id = 0;
};

// Listens to a property whose change means the source is gone: the block, on the service's
// thread, only notes the event on the flag (which wakes the capture). A capture goes on
// without the listener when the service refuses it, as it did before it had one.
SourceListener listenForLoss(AudioHardware& audio, AudioObjectID object, AudioObjectPropertySelector selector,
                             std::uint32_t event, StopFlag& flag = gStop);
void stopListening(AudioHardware& audio, const SourceListener& listener);

// How a run ends once it was capturing or waiting: the exit status and, unless it is 0, the
// message and pid of its one "error" line.
struct CaptureEnd {
  std::int32_t exitStatus = exitCode(ExitStatus::ok);
  std::string message;
  std::int32_t pid = 0;
};
// A lost source comes first (the server before the device), even when a stop came with it;
// then a failed write to standard output, unless the reader went away (EPIPE), which is an
// ordinary stop. writeError is the errno of the failed write, 0 when none failed.
CaptureEnd captureEnd(const StopFlag::Seen& seen, int writeError, std::int32_t capturePid,
                      const std::string& deviceIdStr);
