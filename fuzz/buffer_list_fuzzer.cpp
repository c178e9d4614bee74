// pushAudioBufferList on arbitrary buffer lists and rates against a small ring. Every
// buffer's data lies in an allocation of exactly its declared size, so any read beyond it
// is reported. After every push the ring holds whole frames and keeps its invariant; a
// push that passes through unresampled must leave exactly the decoded and channel-mapped
// samples, as a plain reading of the list gives them, at the end of the queue.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <vector>

#include "capture/pcm_pipe_streamer.h"
#include "fuzz_support.h"

namespace {

// Already stopped: each streamer's writer ends as soon as it starts, so the ring holds
// still. Never destroyed, as the detached writers read it.
StopFlag& stoppedFlag() {
  static StopFlag& flag = []() -> StopFlag& {
    auto* f = new StopFlag;
    f->stop();
    return *f;
  }();
  return flag;
}

double pickRate(FuzzReader& in, double targetRate) {
  static const double kCommon[] = {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000, 176400, 192000};
  static const double kOdd[] = {std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                0.0,
                                -0.0,
                                -48000.0,
                                std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::max(),
                                1e-9};
  switch (in.take<std::uint8_t>() % 8) {
    case 0:
    case 1: return targetRate;
    case 2: return targetRate + double(in.take<std::int8_t>()) / 128.0;      // within one: passes through
    case 3: return targetRate + (in.take<std::uint8_t>() % 2 ? 1.0 : -1.0);  // exactly one: resampled
    case 4:
    case 5: return kCommon[in.take<std::uint8_t>() % std::size(kCommon)];
    case 6: return kOdd[in.take<std::uint8_t>() % std::size(kOdd)];
    // Any rate from 1 kHz to 1 MHz. Far slower sources make every block expand into up
    // to 2^28 samples before the ring keeps its last few, which only makes the fuzzer slow.
    default: return 1000.0 + double(in.take<std::uint32_t>()) / 4294967296.0 * 999000.0;
  }
}

std::uint32_t pickChannels(FuzzReader& in, std::uint8_t kind) {
  switch (kind) {
    case 0: return in.take<std::uint8_t>() % 4;
    case 1: return in.take<std::uint8_t>() % 17;
    case 2: return in.take<std::uint32_t>();
    default: return 1;
  }
}

std::uint32_t pickBufferCount(FuzzReader& in) {
  const std::uint8_t raw = in.take<std::uint8_t>();
  if (raw < 250) return raw % 10;
  if (raw < 255) return 64;
  return in.take<std::uint16_t>() % 4097;  // thousands of buffers
}

struct OwnedList {
  std::vector<std::uint8_t> storage;                     // the list itself
  std::vector<std::unique_ptr<std::uint8_t[]>> buffers;  // each exactly its declared size
  const AudioBufferList* list() const { return reinterpret_cast<const AudioBufferList*>(storage.data()); }
};

OwnedList readList(FuzzReader& in) {
  OwnedList owned;
  const std::uint32_t count = pickBufferCount(in);
  owned.storage.assign(audioBufferListSize(count), 0);
  auto* list = reinterpret_cast<AudioBufferList*>(owned.storage.data());
  list->mNumberBuffers = count;
  for (std::uint32_t i = 0; i < count; ++i) {
    AudioBuffer& b = audioBuffers(*list)[i];
    const auto flags = in.take<std::uint8_t>();
    b.mNumberChannels = pickChannels(in, (flags >> 2) & 3);
    const std::string_view bytes = in.takeBytes(in.take<std::uint16_t>() % 8193);
    b.mDataByteSize = static_cast<std::uint32_t>(bytes.size());
    if (flags & 1) {
      b.mDataByteSize = in.take<std::uint32_t>();  // no data: the size means nothing
      continue;
    }
    // new[] of 0 bytes still gives a distinct pointer that must not be read.
    owned.buffers.emplace_back(new std::uint8_t[bytes.size()]);
    std::memcpy(owned.buffers.back().get(), bytes.data(), bytes.size());
    b.mData = owned.buffers.back().get();
    if (flags & 2) b.mDataByteSize = 0;
  }
  return owned;
}

// The list as plain reading gives it: one interleaved block of whole frames (empty when
// nothing is usable), then mapped to the output channels.
std::vector<float> referencePassThrough(const AudioBufferList& list, std::int64_t outChannels) {
  struct Source {
    const float* data;
    std::uint32_t stride, offset;
  };
  std::vector<Source> sources;
  std::uint32_t frames = std::numeric_limits<std::uint32_t>::max();
  for (std::uint32_t i = 0; i < list.mNumberBuffers; ++i) {
    const AudioBuffer& b = audioBuffers(list)[i];
    if (b.mData == nullptr || b.mDataByteSize == 0) continue;
    const std::uint32_t k = b.mNumberChannels == 0 ? 1 : b.mNumberChannels;
    frames = std::min(frames, (b.mDataByteSize / 4) / k);
    if (frames == 0) return {};
    for (std::uint32_t j = 0; j < k; ++j) sources.push_back({static_cast<const float*>(b.mData), k, j});
  }
  if (sources.empty()) return {};
  const std::size_t inChannels = sources.size();
  std::vector<float> out(std::size_t(frames) * std::size_t(outChannels));
  for (std::uint32_t f = 0; f < frames; ++f) {
    for (std::int64_t c = 0; c < outChannels; ++c) {
      float v = 0.0f;
      const std::size_t from = std::size_t(c) < inChannels ? std::size_t(c) : inChannels == 1 ? 0 : SIZE_MAX;
      if (from != SIZE_MAX) {
        const Source& s = sources[from];
        std::memcpy(&v, s.data + std::size_t(f) * s.stride + s.offset, sizeof v);
      }
      out[std::size_t(f) * std::size_t(outChannels) + std::size_t(c)] = v;
    }
  }
  return out;
}

void checkRing(const PcmPipeStreamer::Snapshot& v, std::int64_t channels) {
  FUZZ_CHECK(v.countSamples >= 0 && v.countSamples <= v.capacitySamples);
  FUZZ_CHECK(v.countSamples % channels == 0);
  FUZZ_CHECK(v.readPos >= 0 && v.readPos < v.capacitySamples);
  FUZZ_CHECK(v.writePos == (v.readPos + v.countSamples) % v.capacitySamples);
  // A negative phase would put the next block's first neighbour before its data.
  FUZZ_CHECK(!(v.resamplePhase < 0.0));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  keepReportsOnStandardError();
  return 0;
}

// Input: the format (u8: 255 for any format, then the rate as u32; else an index into a
// few rates), the channels (u8), then up to 24 pushes, each a rate and a buffer list:
// count, then per buffer flags (1 null data, 2 zero size, 12 channel kind), channels, a
// u16 byte count and the bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzReader in(data, size);
  // A small ring, so that overflow comes quickly: mostly a common rate with up to 8
  // channels, now and then any rate and up to 32 channels, but never a ring above 2^17
  // samples (zero-filling a larger one on every input would be most of the work).
  static const std::int64_t kRates[] = {8000, 11025, 16000, 22050, 44100, 48000};
  const auto format = in.take<std::uint8_t>();
  const bool anyFormat = format == 255;
  std::int64_t targetRate = anyFormat ? 8000 + in.take<std::uint32_t>() % 184001 : kRates[format % std::size(kRates)];
  const std::int64_t requestedChannels =
      anyFormat ? std::int64_t(in.take<std::uint8_t>() % 36) - 3 : std::int64_t(in.take<std::uint8_t>() % 10) - 1;
  const std::int64_t channels = requestedChannels < 1 ? 1 : requestedChannels;
  while ((targetRate / 5) * channels > (1 << 17)) targetRate /= 2;
  const auto streamer = PcmPipeStreamer::create(targetRate, requestedChannels, -1, stoppedFlag());

  std::int64_t queuedBefore = 0;
  for (int push = 0; push < 24 && !in.empty(); ++push) {
    const double rate = pickRate(in, double(targetRate));
    const OwnedList owned = readList(in);
    streamer->pushAudioBufferList(owned.list(), rate);
    const PcmPipeStreamer::Snapshot view = streamer->snapshot();
    checkRing(view, channels);
    if (std::fabs(rate - double(targetRate)) < 1.0) {
      const std::vector<float> expected = referencePassThrough(*owned.list(), channels);
      // A list with nothing usable queues nothing; anything else queues.
      FUZZ_CHECK(expected.empty() ? view.countSamples == queuedBefore : view.countSamples > 0);
      const std::size_t kept = std::min(expected.size(), view.queued.size());
      FUZZ_CHECK(kept == expected.size() || kept == view.queued.size());
      FUZZ_CHECK(kept == 0 || std::memcmp(view.queued.data() + (view.queued.size() - kept),
                                          expected.data() + (expected.size() - kept), kept * sizeof(float)) == 0);
    }
    queuedBefore = view.countSamples;
  }
  streamer->close();
  return 0;
}
