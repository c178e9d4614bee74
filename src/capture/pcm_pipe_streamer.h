#pragma once
// Carries captured audio from the audio thread to standard output: channel mapping,
// linear resampling and a bounded ring drained by a writer thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <unistd.h>

#include "audio/audio_types.h"
#include "cli/stop_flag.h"

class PcmPipeStreamer {
 public:
  // Starts the writer thread before it returns. Tests pass their own descriptor and flag.
  static std::shared_ptr<PcmPipeStreamer> create(std::int64_t targetRate, std::int64_t targetChannels,
                                                 int outputFd = STDOUT_FILENO, StopFlag& stopFlag = gStop);

  // Producer thread only, one call at a time.
  void pushInterleaved(const float* samples, std::int64_t frameCount, std::int64_t inChannels, double inRate);
  void pushAudioBufferList(const AudioBufferList* list, double inRate);

  // Stops the writer at its next check; neither waits nor flushes.
  void close();
};
