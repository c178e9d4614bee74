/*
 * Supplies the steps of a capture run around its source: settling the rate, building the I/O
 * block, watching for loss and turning the end of the wait into an exit status. The rate must be
 * settled first, because the block keeps it for life and passes it with every push. Listeners and
 * ending meet only in the stop flag's event bits, set by one and read by the other.
 */
#include "capture/capture_session.h"

#include <cerrno>
#include <cmath>

#include "base/host_texts.h"

AudioDeviceIOBlock makePushBlock(std::shared_ptr<PcmPipeStreamer> streamer, double sourceRate) {
  // The conversion's filter is made here, not by the audio thread's first block.
  streamer->prepareFor(sourceRate);
  return [streamer = std::move(streamer), sourceRate](const AudioTimeStamp*, const AudioBufferList* input,
                                                      const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*) {
    streamer->pushAudioBufferList(input, sourceRate);
  };
}

double requestDeliveredRate(AudioHardware& audio, AudioObjectID device, double wanted, double otherwise) {
  const AudioObjectPropertyAddress address = globalAddress(kAudioDevicePropertyNominalSampleRate);
  if (audio.setPropertyData(device, address, sizeof wanted, &wanted) != kAudioHardwareNoError) return otherwise;
  double delivered = 0;
  std::uint32_t size = sizeof delivered;
  // An accepted request does not prove the rate, so it is read back: with 16000 wanted and 48000
  // read, 48000 is returned and the streamer resamples from that.
  if (audio.getPropertyData(device, address, &size, &delivered) != kAudioHardwareNoError || size != sizeof delivered)
    return otherwise;
  return std::isfinite(delivered) && delivered > 0 ? delivered : otherwise;
}

double usableSourceRate(double reported) {
  return std::isfinite(reported) && reported > 0 ? reported : kAssumedSourceRate;
}

SourceListener listenForLoss(AudioHardware& audio, AudioObjectID object, AudioObjectPropertySelector selector,
                             std::uint32_t event, StopFlag& flag) {
  SourceListener listener{object, globalAddress(selector), 0};
  // The flag outlives every thread, so the block may run even after its removal.
  const OSStatus status = audio.addPropertyListener(
      object, listener.address,
      [&flag, event](std::uint32_t, const AudioObjectPropertyAddress*) { flag.notify(event); }, &listener.id);
  // A refused listener keeps id 0, which makes stopListening skip the removal.
  if (status != kAudioHardwareNoError) listener.id = 0;
  return listener;
}

void stopListening(AudioHardware& audio, const SourceListener& listener) {
  if (listener.id != 0) audio.removePropertyListener(listener.object, listener.address, listener.id);
}

CaptureEnd captureEnd(const StopFlag::Seen& seen, int writeError, std::int32_t capturePid,
                      const std::string& deviceIdStr) {
  // Events are bits, so both losses can be set at once (value 3); testing this one first reports
  // the server.
  if (seen.events & kServerLostEvent)
    return {exitCode(ExitStatus::sourceLost), std::string(kServerLostMessage), capturePid};
  if (seen.events & kDeviceGoneEvent)
    return {exitCode(ExitStatus::sourceLost), inputDeviceDisappearedMessage(deviceIdStr), 0};
  if (writeError != 0 && writeError != EPIPE)
    return {exitCode(ExitStatus::outputFailed), audioWriteFailedMessage(writeError), 0};
  // The defaults mean status ok and an empty message, reached by a plain stop or EPIPE.
  return {};
}
