#include "capture/capture_session.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "cli/stop_flag.h"

AudioDeviceIOBlock makePushBlock(std::shared_ptr<PcmPipeStreamer> streamer, double sourceRate) {
  return [streamer = std::move(streamer), sourceRate](const AudioTimeStamp*, const AudioBufferList* input,
                                                      const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*) {
    streamer->pushAudioBufferList(input, sourceRate);
  };
}

double usableSourceRate(double reported) {
  return std::isfinite(reported) && reported > 0 ? reported : kAssumedSourceRate;
}

void waitUntilStopped() {
  while (!gStop.isStopped()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}
