/*
 * Runs a capture of one input device from lookup to exit status. The calling thread sets
 * everything up and then sleeps on gStop, while the audio service calls a block that pushes each
 * buffer list into the streamer, which writes the PCM. Stop signals, a lost source and a failed
 * write all reach this thread through the flag, and captureEnd turns what was seen into the
 * result. An undo step goes on the teardown stack only once its resource exists.
 */
#include "capture/capture_input_device.h"

#include "audio/device_queries.h"
#include "base/exit_status.h"
#include "base/host_texts.h"
#include "base/status_line.h"
#include "base/stop_flag.h"
#include "capture/capture_session.h"
#include "capture/pcm_pipe_streamer.h"
#include "capture/teardown_stack.h"

std::int32_t runCaptureInputDevice(Platform& platform, const std::string& deviceIdStr, std::int64_t sampleRate,
                                   std::int64_t channels) {
  startSignalAndStdinWatchers();
  AudioHardware& audio = platform.audio;

  // Looked up once: "default" stays the device it named now, whatever becomes the default later.
  const AudioObjectID device = findInputDevice(audio, deviceIdStr);
  if (device == kAudioObjectUnknown) {
    emitStatus(kStatusError, inputDeviceNotFoundMessage(deviceIdStr));
    return exitCode(ExitStatus::deviceNotFound);
  }
  // The push block keeps this one rate for the whole capture. A property without a value gives
  // 48000 here; a reported 0 or NaN is replaced later, by usableSourceRate.
  const double deviceRate =
      getAudioObjectFloat64Property(audio, device, kAudioDevicePropertyNominalSampleRate).value_or(kAssumedSourceRate);

  TeardownStack teardown;
  const SourceListener serverListener =
      listenForLoss(audio, kAudioObjectSystemObject, kAudioHardwarePropertyServiceRestarted, kServerLostEvent);
  teardown.push([&audio, serverListener] { stopListening(audio, serverListener); });
  const SourceListener deviceListener =
      listenForLoss(audio, device, kAudioDevicePropertyDeviceIsAlive, kDeviceGoneEvent);
  teardown.push([&audio, deviceListener] { stopListening(audio, deviceListener); });

  const auto streamer = PcmPipeStreamer::create(sampleRate, channels);
  // An idle writer thread sleeps on a semaphore that the stop flag does not signal, so close() is
  // what wakes it to end.
  teardown.push([streamer] { streamer->close(); });
  AudioDeviceIOProcID proc = 0;
  OSStatus status = audio.createIOProcIDWithBlock(&proc, device, makePushBlock(streamer, usableSourceRate(deviceRate)));
  if (status != kAudioHardwareNoError || proc == 0) {
    emitStatus(kStatusError, inputDeviceAttachFailedMessage(status));
    return exitCode(ExitStatus::deviceIoProcNotAttached);
  }
  teardown.push([&audio, device, proc] { audio.destroyIOProcID(device, proc); });

  status = audio.deviceStart(device, proc);
  if (status != kAudioHardwareNoError) {
    emitStatus(kStatusError, inputDeviceStartFailedMessage(status));
    return exitCode(ExitStatus::deviceNotStarted);
  }
  teardown.push([&audio, device, proc] { audio.deviceStop(device, proc); });

  emitStatus(kStatusCapturing, kDeviceCaptureStartedMessage);
  const StopFlag::Seen seen = gStop.wait();
  // Read once the wait is over: a failed write is recorded before the stop it causes.
  const CaptureEnd end = captureEnd(seen, streamer->writeError(), 0, deviceIdStr);
  if (end.exitStatus != exitCode(ExitStatus::ok)) emitStatus(kStatusError, end.message, end.pid);
  return end.exitStatus;
}
