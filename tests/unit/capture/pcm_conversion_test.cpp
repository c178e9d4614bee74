// What a push leaves in the queue: capacity, channel mapping, pass-through, the band-limited
// rate conversion and its phase, overflow and buffer-list decoding. The writer of these
// streamers ends at once (their stop flag is already set), so the queue holds still.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <numbers>
#include <vector>

#include "capture/band_limited_filter.h"
#include "capture/pcm_pipe_streamer.h"
#include "pcm_test_support.h"

namespace {

// Each test reads its result from a snapshot, so nothing may drain the queue between push and
// check. The descriptor is -1 because no output is meant to be written.
std::shared_ptr<PcmPipeStreamer> idleStreamer(std::int64_t rate, std::int64_t channels) {
  StopFlag& flag = newStopFlag();
  // The flag has to be stopped before create: a writer that started first could take samples out
  // of the queue before the test looks at it.
  flag.stop();
  return PcmPipeStreamer::create(rate, channels, -1, flag);
}

// Sample i holds start + i, so the values left in a queue tell which samples survived. The whole
// numbers used here stay far below 2^24, where float still holds each integer exactly.
std::vector<float> ramp(std::int64_t n, float start = 0.0f) {
  std::vector<float> samples(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) samples[std::size_t(i)] = start + float(i);
  return samples;
}

// The frame count is an integer division, so samples beyond the last whole frame are not offered.
// Channels must not be zero here, which is why the tests for empty blocks call pushInterleaved
// directly.
void push(PcmPipeStreamer& streamer, const std::vector<float>& samples, std::int64_t channels, double rate) {
  streamer.pushInterleaved(samples.data(), std::int64_t(samples.size()) / channels, channels, rate);
}

TEST(PcmCapacity, TwoHundredMillisecondsOfOutputAndAtLeast4096Samples) {
  struct Case {
    std::int64_t rate, channels, capacity;
  };
  // The expected size is rate * channels / 5, raised to 4096 if smaller: 48000 * 2 / 5 = 19200,
  // while 8000 * 1 / 5 = 1600 becomes 4096.
  const Case cases[] = {
      {48000, 2, 19200},     {44100, 2, 17640}, {8000, 1, 4096},
      {192000, 32, 1228800}, {48000, 0, 9600},  // fewer than one channel becomes one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " ch");
    const auto view = idleStreamer(c.rate, c.channels)->snapshot();
    EXPECT_EQ(view.capacitySamples, c.capacity);
    EXPECT_EQ(view.countSamples, 0);
  }
}

// Mono input goes to each output channel. Other inputs keep their first channels unmixed, and
// outputs without a source get zero: in "6 to 2" the frames 1..6 and 7..12 leave 1, 2 and 7, 8.
TEST(PcmChannelMapping, KeepsLeadingChannelsCopiesMonoAndFillsSilence) {
  struct Case {
    const char* name;
    std::int64_t inChannels, outChannels;
    std::vector<float> in, out;
  };
  const Case cases[] = {
      {"1 to 2", 1, 2, {1, 2, 3}, {1, 1, 2, 2, 3, 3}},
      {"2 to 1", 2, 1, {1, 2, 3, 4}, {1, 3}},
      {"2 to 3", 2, 3, {1, 2, 3, 4}, {1, 2, 0, 3, 4, 0}},
      {"6 to 2", 6, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {1, 2, 7, 8}},
      {"2 to 2", 2, 2, {1, 2, 3, 4}, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto streamer = idleStreamer(48000, c.outChannels);
    push(*streamer, c.in, c.inChannels, 48000);
    EXPECT_EQ(streamer->snapshot().queued, c.out);
  }
}

TEST(PcmChannelMapping, AppliesToResampledOutput) {
  // Stereo into three channels: the third is silent. Mono into two: both carry it.
  auto streamer = idleStreamer(48000, 3);
  push(*streamer, ramp(200, 1.0f), 2, 24000);  // step 0.5
  const auto three = streamer->snapshot().queued;
  ASSERT_EQ(three.size(), 600u);
  auto mono = idleStreamer(48000, 2);
  push(*mono, ramp(100, 1.0f), 1, 24000);
  const auto two = mono->snapshot().queued;
  ASSERT_EQ(two.size(), 400u);
  for (std::size_t f = 0; f < 200; ++f) {
    EXPECT_EQ(three[3 * f + 2], 0.0f) << f;
    EXPECT_EQ(two[2 * f], two[2 * f + 1]) << f;
  }
}

TEST(PcmPassThrough, RatesLessThanOneHertzApartAreNotResampled) {
  const std::vector<float> block = {1, 2, 3, 4};
  auto streamer = idleStreamer(48000, 1);
  // Step 2 reads positions 0, 2 and 4; the next is 6, and less the 5 frames of the block that
  // leaves 1.
  push(*streamer, {1, 2, 3, 4, 5}, 1, 96000);  // leaves a phase of 1.0
  const auto before = streamer->snapshot();
  // A phase other than zero is needed for the check below to mean anything: a push that resampled
  // from it would skip the first sample and alter the phase.
  ASSERT_EQ(before.resamplePhase, 1.0);

  push(*streamer, block, 1, 47999.5);
  const auto after = streamer->snapshot();
  EXPECT_EQ(std::vector<float>(after.queued.begin() + before.countSamples, after.queued.end()), block);
  EXPECT_EQ(after.resamplePhase, 1.0);

  // Exactly 1 Hz apart is resampled: step 47999/48000 gives five positions below 4.
  auto resampled = idleStreamer(48000, 1);
  push(*resampled, block, 1, 47999.0);
  const auto view = resampled->snapshot();
  EXPECT_EQ(view.countSamples, 5);
  // The expected value is a single product while the position grows by repeated addition, so the
  // two may differ in their last bits. The phase is about 0.9999.
  EXPECT_NEAR(view.resamplePhase, 5 * (47999.0 / 48000.0) - 4, 1e-12);
}

// A sine of amplitude 0.5 and this frequency, n frames at rate, from phase 0.
std::vector<float> sine(double frequency, double rate, std::int64_t n, std::int64_t from = 0) {
  std::vector<float> samples(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i)
    samples[std::size_t(i)] = float(0.5 * std::sin(2 * std::numbers::pi * frequency * double(from + i) / rate));
  return samples;
}

// The level of a frequency in samples at rate (Hann-windowed Goertzel), dB against a full
// scale sine, and the level of everything (RMS), dB against full scale RMS.
double toneDb(const std::vector<float>& samples, double rate, double frequency) {
  const double w = 2 * std::numbers::pi * frequency / rate;
  double re = 0, im = 0, windowSum = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(samples.size() - 1));
    re += hann * samples[i] * std::cos(w * double(i));
    im -= hann * samples[i] * std::sin(w * double(i));
    windowSum += hann;
  }
  return 20 * std::log10(2 * std::hypot(re, im) / windowSum + 1e-300);
}
double rmsDb(const std::vector<float>& samples) {
  double sum = 0;
  for (float v : samples) sum += double(v) * v;
  return 10 * std::log10(sum / double(samples.size()) * 2 + 1e-300);
}

// Converted in blocks of a capture's size, as much as the ring holds (150 ms of output at
// least); the first 20 ms (the filter filling) left out.
std::vector<float> converted(double frequency, double inRate, double outRate, std::int64_t block) {
  auto streamer = idleStreamer(std::int64_t(outRate), 1);
  const auto capacity = streamer->snapshot().capacitySamples;
  const auto input = sine(frequency, inRate, std::int64_t(double(capacity - 8) * inRate / outRate));
  for (std::size_t at = 0; at < input.size(); at += std::size_t(block))
    streamer->pushInterleaved(input.data() + at, std::min<std::int64_t>(block, std::int64_t(input.size() - at)), 1,
                              inRate);
  const auto queued = streamer->snapshot().queued;
  return std::vector<float>(queued.begin() + std::ptrdiff_t(outRate / 50), queued.end());
}

struct BandCase {
  double inRate, outRate;
  double inBand;         // Hz, kept within 0.5 dB
  double aboveBand;      // Hz, above the lower Nyquist frequency: at least 90 dB down
  double imageOfInBand;  // Hz where converting up would put an image of the in-band tone; 0: none
};

// Nothing above the lower of the two Nyquist frequencies reaches the output; what is below it
// arrives at its level. Blocks of every size give the same.
TEST(PcmResampler, KeepsTheBandAndRejectsWhatLiesAboveIt) {
  const BandCase cases[] = {
      {48000, 16000, 7000, 12000, 0},                                    // speech recognition's rate
      {48000, 44100, 19000, 23000, 0}, {44100, 48000, 15000, 0, 18900},  // the image of 15 kHz about 44.1 kHz
      {96000, 48000, 20000, 30000, 0}, {48000, 8000, 3400, 5000, 0},    {8000, 48000, 3000, 0, 5000},
      {48000, 44101, 19000, 23000, 0},  // a ratio of no small integers: the kernel read between rows
  };
  for (const BandCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.inRate << " into " << c.outRate);
    // At -6 dBFS a tone is 0.5 amplitude: toneDb gives 20 log10(0.5).
    const double toneLevel = 20 * std::log10(0.5);
    const auto kept = converted(c.inBand, c.inRate, c.outRate, 441);
    EXPECT_NEAR(toneDb(kept, c.outRate, c.inBand), toneLevel, 0.5);
    if (c.imageOfInBand > 0) {
      EXPECT_LT(toneDb(kept, c.outRate, c.imageOfInBand), toneLevel - 90) << "an image of the band";
    }
    if (c.aboveBand > 0) {
      const auto rejected = converted(c.aboveBand, c.inRate, c.outRate, 1024);
      EXPECT_LT(rmsDb(rejected), toneLevel - 90) << "folded back into the band";
    }
  }
}

// The input a block's filter reaches back to is the last blocks': cut anywhere, the output
// is the same but for the rounding of the positions' sums (the frame count is the linear
// rule's, which may count one position either side of a block's end differently).
TEST(PcmResampler, BlocksOfAnySizeGiveTheSameOutput) {
  const auto input = sine(1000, 44100, 4410);
  std::vector<float> whole;
  {
    auto streamer = idleStreamer(48000, 1);
    push(*streamer, input, 1, 44100);
    whole = streamer->snapshot().queued;
  }
  EXPECT_NEAR(double(whole.size()), 4800.0, 1.0);
  {
    // A filter made ahead, off the audio thread, is the one the first block would make.
    auto prepared = idleStreamer(48000, 1);
    prepared->prepareFor(44100);
    push(*prepared, input, 1, 44100);
    EXPECT_EQ(prepared->snapshot().queued, whole);
  }
  for (const std::int64_t block : {1, 7, 64, 441, 1000}) {
    SCOPED_TRACE(block);
    auto streamer = idleStreamer(48000, 1);
    for (std::size_t at = 0; at < input.size(); at += std::size_t(block))
      streamer->pushInterleaved(input.data() + at, std::min<std::int64_t>(block, std::int64_t(input.size() - at)), 1,
                                44100);
    const auto queued = streamer->snapshot().queued;
    ASSERT_NEAR(double(queued.size()), double(whole.size()), 1.0);
    for (std::size_t i = 0; i < std::min(queued.size(), whole.size()); ++i)
      ASSERT_NEAR(queued[i], whole[i], 1e-6) << "at frame " << i;
  }
}

TEST(PcmResampler, EveryChannelIsConvertedAlikeInWideFrames) {
  const auto mono = sine(440, 44100, 2000);
  auto one = idleStreamer(48000, 1);
  push(*one, mono, 1, 44100);
  const auto reference = one->snapshot().queued;
  for (const std::int64_t channels : {2, 9, 32}) {
    SCOPED_TRACE(channels);
    std::vector<float> wide;
    for (float sample : mono) wide.insert(wide.end(), std::size_t(channels), sample);
    auto streamer = idleStreamer(48000, channels);
    push(*streamer, wide, channels, 44100);
    const auto queued = streamer->snapshot().queued;
    ASSERT_EQ(queued.size(), reference.size() * std::size_t(channels));
    for (std::size_t f = 0; f < reference.size(); ++f)
      for (std::int64_t c = 0; c < channels; ++c)
        ASSERT_EQ(queued[f * std::size_t(channels) + std::size_t(c)], reference[f]);
  }
}

TEST(PcmResampler, DoubleStepYieldsEveryOtherPositionAndCarriesThePhase) {
  auto streamer = idleStreamer(48000, 1);
  push(*streamer, {1, 2, 3, 4, 5}, 1, 96000);
  auto view = streamer->snapshot();
  EXPECT_EQ(view.countSamples, 3);
  EXPECT_EQ(view.resamplePhase, 1.0);

  push(*streamer, {6, 7, 8, 9}, 1, 96000);
  view = streamer->snapshot();
  EXPECT_EQ(view.countSamples, 5);
  EXPECT_EQ(view.resamplePhase, 1.0);
}

TEST(PcmResampler, PhaseBeyondTheBlockYieldsNothingAndShrinks) {
  auto streamer = idleStreamer(8000, 1);
  push(*streamer, {1, 2}, 1, 80000);  // step 10: one output, phase 8
  push(*streamer, {3, 4, 5}, 1, 80000);
  const auto view = streamer->snapshot();
  EXPECT_EQ(view.countSamples, 1);
  EXPECT_EQ(view.resamplePhase, 5.0);
}

// A tiny source rate yields far more frames than the ring keeps; what stays is exactly the
// newest of them, with the phase the whole block would leave.
TEST(PcmResampler, ABlockBeyondTheRingKeepsItsNewestFramesExactly) {
  const std::vector<float> input = ramp(100, 0.5f);
  const double step = 80.0 / 8000.0;
  // The same positions, every one computed: the filter at each, half its span late, over the
  // block behind silence.
  const BandLimitedFilter filter = makeBandLimitedFilter(step);
  std::vector<float> work(std::size_t(2 * filter.halfSpan), 0.0f);
  work.insert(work.end(), input.begin(), input.end());
  std::vector<float> all, weights(std::size_t(2 * filter.halfSpan));
  double pos = 0.0;
  while (pos < 100.0) {
    float value = 0;
    const double q = std::min(pos + double(filter.halfSpan), std::nextafter(100.0 + double(filter.halfSpan), 0.0));
    filterFrame(filter, work.data(), std::int64_t(work.size()), 1, q, &value, weights.data());
    all.push_back(value);
    pos += step;
  }
  ASSERT_GT(all.size(), 4096u);
  const auto streamer = idleStreamer(8000, 1);  // a ring of 4096 samples
  push(*streamer, input, 1, 80.0);
  const auto snapshot = streamer->snapshot();
  EXPECT_EQ(snapshot.queued, std::vector<float>(all.end() - 4096, all.end()));
  EXPECT_EQ(snapshot.resamplePhase, pos - 100.0);
}

TEST(PcmPush, EmptyBlocksChangeNothing) {
  auto streamer = idleStreamer(48000, 2);
  // Leaves four samples and a phase of 1 (positions 0 and 2, next 4, less 3 frames), so a change
  // to either would show.
  push(*streamer, {1, 2, 3}, 1, 96000);
  const auto before = streamer->snapshot();
  const float samples[] = {9, 9, 9, 9};
  streamer->pushInterleaved(samples, 0, 2, 48000);
  streamer->pushInterleaved(samples, 2, 0, 48000);
  // These two calls use a rate that needs resampling, the two above one that passes through, so
  // both routes meet a count of zero or less.
  streamer->pushInterleaved(samples, -1, 2, 44100);
  streamer->pushInterleaved(samples, 2, -3, 44100);
  const auto after = streamer->snapshot();
  EXPECT_EQ(after.queued, before.queued);
  EXPECT_EQ(after.writePos, before.writePos);
  EXPECT_EQ(after.resamplePhase, before.resamplePhase);
}

TEST(PcmQueue, OverflowDropsTheOldestSamples) {
  auto streamer = idleStreamer(8000, 1);  // 4096 samples
  push(*streamer, ramp(4000), 1, 8000);
  push(*streamer, ramp(200, 4000), 1, 8000);
  const auto view = streamer->snapshot();
  EXPECT_EQ(view.countSamples, 4096);
  // 4000 + 200 samples are 104 more than fit, so reading starts at 104. Writing wrapped to the
  // same slot: in a full ring both positions are equal.
  EXPECT_EQ(view.readPos, 104);
  EXPECT_EQ(view.writePos, 104);
  EXPECT_EQ(view.queued, ramp(4096, 104));
}

TEST(PcmQueue, APushOfAtLeastTheCapacityKeepsItsNewestSamples) {
  struct Case {
    std::int64_t pushed;
  };
  for (const auto& c : {Case{4096}, Case{5000}, Case{12289}}) {
    SCOPED_TRACE(c.pushed);
    auto streamer = idleStreamer(8000, 1);
    // Older samples of negative value move the write position to 100 first, so the zeros expected
    // below show that the large push starts the ring afresh and that nothing old remains.
    push(*streamer, ramp(100, -100), 1, 8000);
    push(*streamer, ramp(c.pushed), 1, 8000);
    const auto view = streamer->snapshot();
    EXPECT_EQ(view.countSamples, 4096);
    EXPECT_EQ(view.readPos, 0);
    EXPECT_EQ(view.writePos, 0);
    EXPECT_EQ(view.queued, ramp(4096, float(c.pushed - 4096)));
  }
}

TEST(PcmQueue, DropsWholeFramesWhenTheCapacityIsNotAFrameMultiple) {
  // 5000 Hz, 3 channels: 4096 slots, of which 1365 whole frames (4095 samples) are used.
  auto streamer = idleStreamer(5000, 3);
  push(*streamer, ramp(3000), 3, 5000);
  push(*streamer, ramp(1200, 3000), 3, 5000);  // 104 over: 35 frames (105 samples) go
  auto view = streamer->snapshot();
  EXPECT_EQ(view.countSamples, 4095);
  // Dropping just 104 samples would start the queue in the middle of a frame and shift the
  // channels; 105 is the next multiple of 3.
  EXPECT_EQ(view.readPos, 105);
  EXPECT_EQ(view.queued, ramp(4095, 105));

  push(*streamer, ramp(4500, 10000), 3, 5000);  // more than the ring: the newest 1365 frames
  view = streamer->snapshot();
  EXPECT_EQ(view.countSamples, 4095);
  EXPECT_EQ(view.readPos, 0);
  // The slot after the last whole frame stays unused, so the write position rests at 4095 instead
  // of wrapping to 0. Of the 1500 frames pushed the first 135 are gone, hence the start at 10405.
  EXPECT_EQ(view.writePos, 4095);
  EXPECT_EQ(view.queued, ramp(4095, 10405));
}

// A buffer list with storage for its entries.
struct BufferList {
  // Storage is in 64-bit words so that the pointers inside the list are aligned; the + 1 makes up
  // for the division rounding down. Only the entries are copied: the samples they point to must
  // outlive the list.
  explicit BufferList(std::vector<AudioBuffer> buffers)
      : storage(audioBufferListSize(std::uint32_t(buffers.size())) / sizeof(std::uint64_t) + 1) {
    list()->mNumberBuffers = std::uint32_t(buffers.size());
    // An empty vector may return a null data(), which memcpy must not be given.
    if (!buffers.empty()) std::memcpy(audioBuffers(*list()), buffers.data(), buffers.size() * sizeof(AudioBuffer));
  }
  AudioBufferList* list() { return reinterpret_cast<AudioBufferList*>(storage.data()); }
  std::vector<std::uint64_t> storage;
};

// The result points into samples, which must stay alive and unresized. extraBytes claims bytes the
// vector does not have, so it must be too small to complete another frame.
AudioBuffer buffer(std::vector<float>& samples, std::uint32_t channels, std::uint32_t extraBytes = 0) {
  return {channels, std::uint32_t(samples.size() * sizeof(float)) + extraBytes, samples.data()};
}

// Buffers with null data or zero size are left out, and the rest are joined side by side, cut to
// the shortest. A buffer that has data but no whole frame still counts: 12 bytes at 4 channels are
// less than one 16-byte frame, so nothing is queued.
TEST(PcmBufferList, JoinsBuffersIntoOneInterleavedBlock) {
  std::vector<float> left = ramp(512, 0), right = ramp(512, 1000), shortRight = ramp(480, 1000);
  std::vector<float> stereoA = {1, 2, 3, 4, 5, 6}, stereoB = {7, 8, 9, 10, 11, 12};
  std::vector<float> mono = {1, 2, 3}, trailing = {1, 2, 3, 4, 5};
  auto interleave = [](const std::vector<float>& l, const std::vector<float>& r, std::size_t frames) {
    std::vector<float> out;
    for (std::size_t i = 0; i < frames; ++i) out.insert(out.end(), {l[i], r[i]});
    return out;
  };
  struct Case {
    const char* name;
    std::vector<AudioBuffer> buffers;
    std::int64_t outChannels;
    std::vector<float> queued;
  };
  const std::vector<Case> cases = {
      {"two mono buffers", {buffer(left, 1), buffer(right, 1)}, 2, interleave(left, right, 512)},
      {"shortest buffer wins", {buffer(left, 1), buffer(shortRight, 1)}, 2, interleave(left, shortRight, 480)},
      {"null data leaves the other as mono", {buffer(left, 1), {1, 2048, nullptr}}, 2, interleave(left, left, 512)},
      {"zero size leaves the other as mono", {{1, 0, right.data()}, buffer(left, 1)}, 2, interleave(left, left, 512)},
      {"two interleaved buffers", {buffer(stereoA, 2), buffer(stereoB, 2)}, 4, {1, 2, 7, 8, 3, 4, 9, 10, 5, 6, 11, 12}},
      {"zero channels in a list read as one", {buffer(mono, 0), buffer(stereoA, 2)}, 3, {1, 1, 2, 2, 3, 4, 3, 5, 6}},
      {"one interleaved buffer", {buffer(stereoA, 2)}, 2, stereoA},
      {"one buffer with zero channels is mono", {buffer(mono, 0)}, 2, {1, 1, 2, 2, 3, 3}},
      {"bytes past the last whole frame are ignored", {buffer(trailing, 2, 3)}, 2, {1, 2, 3, 4}},
      {"no buffers", {}, 2, {}},
      {"one null buffer", {{2, 64, nullptr}}, 2, {}},
      {"all null", {{1, 64, nullptr}, {1, 0, left.data()}}, 2, {}},
      {"a buffer without a whole frame", {buffer(left, 1), {4, 12, right.data()}}, 2, {}},
      {"more channels than the data holds", {buffer(mono, 0xFFFFFFFFu)}, 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BufferList list(c.buffers);
    auto streamer = idleStreamer(48000, c.outChannels);
    streamer->pushAudioBufferList(list.list(), 48000);
    EXPECT_EQ(streamer->snapshot().queued, c.queued);
  }
}

TEST(PcmBufferList, NullListAndResampledLists) {
  auto streamer = idleStreamer(48000, 2);
  streamer->pushAudioBufferList(nullptr, 48000);
  EXPECT_EQ(streamer->snapshot().countSamples, 0);

  // Two mono buffers joined into stereo frames, then converted: each side as its own mono.
  std::vector<float> left = sine(440, 24000, 240), right = sine(1000, 24000, 240);
  BufferList list({buffer(left, 1), buffer(right, 1)});
  streamer->pushAudioBufferList(list.list(), 24000);
  const auto queued = streamer->snapshot().queued;
  auto alone = idleStreamer(48000, 1);
  push(*alone, right, 1, 24000);
  const auto rightAlone = alone->snapshot().queued;
  ASSERT_EQ(queued.size(), 2 * rightAlone.size());
  for (std::size_t f = 0; f < rightAlone.size(); ++f) EXPECT_EQ(queued[2 * f + 1], rightAlone[f]);
}

}  // namespace
