#include "capture/pcm_conversion.h"

#include <algorithm>
#include <cmath>

namespace {

// Far beyond any real block (4096 frames from 8000 Hz into 192000 Hz give 98304 positions);
// a block with more is dropped, which bounds the work a nonsense rate can cause.
constexpr double kMaxBlockPositions = double(1 << 24);

template <typename T>
void growTo(std::vector<T>& buffer, std::int64_t size) {
  if (std::int64_t(buffer.size()) < size) buffer.resize(std::size_t(size));
}

// The output channels past the input's: a mono input repeats its one channel, any other
// leaves them silent. direct: how many channels the frame already holds.
void fillMissingChannels(float* frame, std::int64_t direct, std::int64_t targetChannels, std::int64_t inChannels) {
  const float fill = inChannels == 1 ? frame[0] : 0.0f;
  for (std::int64_t c = direct; c < targetChannels; ++c) frame[c] = fill;
}

std::span<const float> mapChannels(PcmConversion& conversion, const float* samples, std::int64_t frameCount,
                                   std::int64_t inChannels) {
  const std::int64_t channels = conversion.targetChannels;
  const std::int64_t direct = std::min(inChannels, channels);
  growTo(conversion.out, frameCount * channels);
  float* out = conversion.out.data();
  for (std::int64_t f = 0; f < frameCount; ++f) {
    const float* in = samples + f * inChannels;
    float* frame = out + f * channels;
    for (std::int64_t c = 0; c < direct; ++c) frame[c] = in[c];
    fillMissingChannels(frame, direct, channels, inChannels);
  }
  return {out, std::size_t(frameCount * channels)};
}

std::span<const float> resample(PcmConversion& conversion, const float* samples, std::int64_t frameCount,
                                std::int64_t inChannels, double inRate, std::int64_t keepFrames) {
  PcmConversion& c = conversion;
  const double step = inRate / c.targetRate;
  const double frames = double(frameCount);
  const double bound = std::floor(frames / step) + 4.0;
  // A rate that is not positive would never advance; such a block is dropped.
  if (!(step > 0.0) || !(bound <= kMaxBlockPositions)) return {};

  // A block that yields more frames than are kept keeps only its newest ones, so the
  // positions before those are stepped over (by the same additions) without computing
  // output that would be dropped at once: a source reporting a tiny rate cannot make the
  // audio thread allocate more than the ring holds.
  double pos = c.resamplePhase;
  while ((frames - pos) / step > double(keepFrames) + 2.0) pos += step;
  const std::int64_t maxFrames = std::min(std::int64_t(bound), keepFrames + 4);
  growTo(c.out, maxFrames * c.targetChannels);

  // The filter is made when the rate first differs, and again when it changes (both on this
  // thread, once); the input it reaches back to starts as silence. Only the channels that
  // reach the output are filtered, each in a plane of its own.
  const std::int64_t direct = std::min(inChannels, c.targetChannels);
  if (c.filter.step != step || c.historyChannels != direct) {
    if (c.filter.step != step) c.filter = makeBandLimitedFilter(step);
    c.historyChannels = direct;
    c.history.assign(static_cast<std::size_t>(2 * c.filter.halfSpan * direct), 0.0f);
    c.weights.assign(static_cast<std::size_t>(2 * c.filter.halfSpan), 0.0f);
  }
  // Each plane: the frames the filter reaches back to, then the block's; each position is
  // filtered half the filter's span late, so that every frame it reaches is there.
  const std::int64_t reach = 2 * c.filter.halfSpan;
  const std::int64_t planeFrames = reach + frameCount;
  growTo(c.work, planeFrames * direct);
  for (std::int64_t ch = 0; ch < direct; ++ch) {
    float* plane = c.work.data() + ch * planeFrames;
    std::copy_n(c.history.data() + ch * reach, reach, plane);
    for (std::int64_t f = 0; f < frameCount; ++f) plane[reach + f] = samples[f * inChannels + ch];
  }
  const double delay = double(c.filter.halfSpan);
  // A position just below the block's end plus the delay can round up to the next frame, whose
  // reach lies past the block: positions stay below it.
  const double lastQ = std::nextafter(double(frameCount + c.filter.halfSpan), 0.0);

  float* out = c.out.data();
  std::int64_t produced = 0;
  while (pos < frames && produced < maxFrames) {
    float* frame = out + produced * c.targetChannels;
    filterFrame(c.filter, c.work.data(), planeFrames, direct, std::min(pos + delay, lastQ), frame, c.weights.data());
    fillMissingChannels(frame, direct, c.targetChannels, inChannels);
    pos += step;
    ++produced;
  }
  // The bound leaves room for every position below the block's end, so pos reaches it;
  // were it ever cut short, the next block starts afresh instead of before its start.
  c.resamplePhase = pos < frames ? 0.0 : pos - frames;
  for (std::int64_t ch = 0; ch < direct; ++ch)
    std::copy_n(c.work.data() + ch * planeFrames + frameCount, reach, c.history.data() + ch * reach);
  return {out, std::size_t(produced * c.targetChannels)};
}

}  // namespace

PcmConversion makePcmConversion(std::int64_t targetRate, std::int64_t targetChannels) {
  PcmConversion conversion;
  conversion.targetRate = double(targetRate);
  conversion.targetChannels = std::max<std::int64_t>(targetChannels, 1);
  return conversion;
}

void prepareConversion(PcmConversion& conversion, double inRate) {
  const double step = inRate / conversion.targetRate;
  if (std::abs(inRate - conversion.targetRate) < 1.0 || !(step > 0.0) || conversion.filter.step == step) return;
  conversion.filter = makeBandLimitedFilter(step);
  conversion.historyChannels = 0;
}

std::span<const float> convertBlock(PcmConversion& conversion, const float* samples, std::int64_t frameCount,
                                    std::int64_t inChannels, double inRate, std::int64_t keepFrames) {
  if (frameCount < 1 || inChannels < 1) return {};
  if (std::fabs(inRate - conversion.targetRate) < 1.0) {
    if (inChannels == conversion.targetChannels) return {samples, std::size_t(frameCount * inChannels)};
    return mapChannels(conversion, samples, frameCount, inChannels);
  }
  return resample(conversion, samples, frameCount, inChannels, inRate, keepFrames);
}

InterleavedBlock interleaveBufferList(PcmConversion& conversion, const AudioBufferList* list) {
  if (list == nullptr || list->mNumberBuffers < 1) return {};
  const AudioBuffer* buffers = audioBuffers(*list);
  if (list->mNumberBuffers == 1) {
    const AudioBuffer& buffer = buffers[0];
    if (buffer.mData == nullptr || buffer.mDataByteSize == 0) return {};
    const std::uint32_t channels = buffer.mNumberChannels == 0 ? 1 : buffer.mNumberChannels;
    const std::uint32_t frames = (buffer.mDataByteSize / 4) / channels;
    return {static_cast<const float*>(buffer.mData), frames, channels};
  }

  auto& table = conversion.channelTable;
  table.clear();
  std::uint32_t common = 0;
  bool haveCommon = false;
  for (std::uint32_t i = 0; i < list->mNumberBuffers; ++i) {
    const AudioBuffer& buffer = buffers[i];
    if (buffer.mData == nullptr || buffer.mDataByteSize == 0) continue;
    const std::uint32_t channels = buffer.mNumberChannels == 0 ? 1 : buffer.mNumberChannels;
    const std::uint32_t frames = (buffer.mDataByteSize / 4) / channels;
    // No whole frame here means no common frame at all; stopping now also keeps a
    // channel count the data cannot back from sizing the table.
    if (frames == 0) return {};
    common = haveCommon ? std::min(common, frames) : frames;
    haveCommon = true;
    for (std::uint32_t j = 0; j < channels; ++j)
      table.push_back({static_cast<const float*>(buffer.mData), std::int64_t(channels), std::int64_t(j)});
  }
  if (table.empty() || common == 0) return {};

  const std::int64_t frameCount = common;
  const std::int64_t channels = std::int64_t(table.size());
  growTo(conversion.interleaved, frameCount * channels);
  float* block = conversion.interleaved.data();
  for (std::int64_t j = 0; j < channels; ++j) {
    const PcmConversion::ChannelSource& source = table[std::size_t(j)];
    const float* in = source.data + source.offset;
    for (std::int64_t i = 0; i < frameCount; ++i) block[i * channels + j] = in[i * source.stride];
  }
  return {block, frameCount, channels};
}
