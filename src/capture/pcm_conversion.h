#pragma once
// Turns the audio thread's blocks into the host's format: the channel mapping and the
// band-limited rate conversion (capture/band_limited_filter.h), with what carries over from
// one block to the next. Plain data, used by one thread at a time (the streamer's producer).
// Scratch grows only when a larger block than ever before arrives, so a steady stream
// allocates nothing.

#include <cstdint>
#include <span>
#include <vector>

#include "audio/audio_types.h"
#include "capture/band_limited_filter.h"

struct PcmConversion {
  double targetRate = 0.0;
  std::int64_t targetChannels = 1;
  // Position, in input frames, at which the next converted block starts.
  double resamplePhase = 0.0;
  // The rate conversion's filter, and the last input frames it reaches back to (2 * its half
  // span for each of the historyChannels channels that it converts, one plane after another).
  BandLimitedFilter filter;
  std::int64_t historyChannels = 0;
  std::vector<float> history;
  std::vector<float> work;  // the history and the block together, in planes
  std::vector<float> weights;
  std::vector<float> out;  // the converted block
  // A buffer list's channels, joined into one interleaved block.
  struct ChannelSource {
    const float* data;
    std::int64_t stride;
    std::int64_t offset;
  };
  std::vector<ChannelSource> channelTable;
  std::vector<float> interleaved;
};

// At least one channel.
PcmConversion makePcmConversion(std::int64_t targetRate, std::int64_t targetChannels);

// Makes the filter for blocks of this rate ahead of the first one (a rate that needs none
// makes none).
void prepareConversion(PcmConversion& conversion, double inRate);

// The block in the host's format, whole frames: the input itself when nothing changes, else
// conversion.out. Of a block that yields more than keepFrames frames only the newest are
// computed. Empty for an empty block or a rate that is not positive (or absurdly small).
std::span<const float> convertBlock(PcmConversion& conversion, const float* samples, std::int64_t frameCount,
                                    std::int64_t inChannels, double inRate, std::int64_t keepFrames);

// The buffers of a list as one interleaved block, channels in buffer order and frames up to
// the shortest buffer's; every sample is read as a 4-byte float. Empty when no buffer holds a
// whole frame.
struct InterleavedBlock {
  const float* samples = nullptr;
  std::int64_t frames = 0;
  std::int64_t channels = 0;
};
InterleavedBlock interleaveBufferList(PcmConversion& conversion, const AudioBufferList* list);
