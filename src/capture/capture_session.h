#pragma once
// What both capture modes do once their source exists.

#include <memory>

#include "audio/audio_hardware.h"
#include "capture/pcm_pipe_streamer.h"

// The I/O block: one push of the input buffer list per cycle, nothing else. It holds the
// streamer until the audio service releases the block.
AudioDeviceIOBlock makePushBlock(std::shared_ptr<PcmPipeStreamer> streamer, double sourceRate);

// The rate a source is taken to run at when the audio service reports none it could use.
constexpr double kAssumedSourceRate = 48000.0;

// The rate to resample from: the one reported when it is a positive finite number, else
// kAssumedSourceRate.
double usableSourceRate(double reported);

// Polls the stop flag every 50 ms, testing it before the first sleep.
void waitUntilStopped();
