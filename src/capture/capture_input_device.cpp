#include "capture/capture_input_device.h"

#include "audio/device_queries.h"
#include "capture/capture_session.h"
#include "capture/pcm_pipe_streamer.h"
#include "capture/tap_setup.h"
#include "cli/status_line.h"
#include "cli/stop_flag.h"

std::int32_t runCaptureInputDevice(Platform& platform, const std::string& deviceIdStr, std::int64_t sampleRate,
                                   std::int64_t channels) {
  startSignalAndStdinWatchers();
  AudioHardware& audio = platform.audio;

  // Looked up once: "default" stays the device it named now, whatever becomes the default later.
  const AudioObjectID device = findInputDevice(audio, deviceIdStr);
  if (device == kAudioObjectUnknown) {
    emitStatus("error", "Audio input device not found: " + deviceIdStr);
    return 2;
  }
  const double deviceRate =
      getAudioObjectFloat64Property(audio, device, kAudioDevicePropertyNominalSampleRate).value_or(48000.0);

  const SourceListener serverListener =
      listenForLoss(audio, kAudioObjectSystemObject, kAudioHardwarePropertyServiceRestarted, kServerLostEvent);
  const SourceListener deviceListener =
      listenForLoss(audio, device, kAudioDevicePropertyDeviceIsAlive, kDeviceGoneEvent);
  const auto stopListeningToBoth = [&] {
    stopListening(audio, deviceListener);
    stopListening(audio, serverListener);
  };

  const auto streamer = PcmPipeStreamer::create(sampleRate, channels);
  AudioDeviceIOProcID proc = 0;
  OSStatus status = audio.createIOProcIDWithBlock(&proc, device, makePushBlock(streamer, usableSourceRate(deviceRate)));
  if (status != kAudioHardwareNoError || proc == 0) {
    emitStatus("error", "Failed to attach IOProc to input device (OSStatus " + std::to_string(status) +
                            "). Check Microphone permission.");
    streamer->close();
    stopListeningToBoth();
    return 3;
  }

  status = audio.deviceStart(device, proc);
  if (status != kAudioHardwareNoError) {
    emitStatus("error", "Failed to start input device capture (OSStatus " + std::to_string(status) + ")");
    audio.destroyIOProcID(device, proc);
    streamer->close();
    stopListeningToBoth();
    return 4;
  }

  emitStatus("capturing", "Live macOS input device capture started");
  const StopFlag::Seen seen = gStop.wait();
  // Read once the wait is over: a failed write is recorded before the stop it causes.
  const CaptureEnd end = captureEnd(seen, streamer->writeError(), 0, deviceIdStr);
  if (end.exitStatus != 0) emitStatus("error", end.message, end.pid);

  audio.deviceStop(device, proc);
  audio.destroyIOProcID(device, proc);
  streamer->close();
  stopListeningToBoth();
  return end.exitStatus;
}
