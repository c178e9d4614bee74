#pragma once
// What both capture modes do once their source exists.

#include <memory>

#include "audio/audio_hardware.h"
#include "capture/pcm_pipe_streamer.h"

// The I/O block: one push of the input buffer list per cycle, nothing else. It holds the
// streamer until the audio service releases the block.
AudioDeviceIOBlock makePushBlock(std::shared_ptr<PcmPipeStreamer> streamer, double sourceRate);

// Polls the stop flag every 50 ms, testing it before the first sleep.
void waitUntilStopped();
