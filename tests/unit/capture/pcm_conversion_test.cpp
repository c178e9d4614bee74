// What a push leaves in the queue: capacity, channel mapping, pass-through, the linear
// resampler and its phase, overflow and buffer-list decoding. The writer of these
// streamers ends at once (their stop flag is already set), so the queue holds still.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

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
  // Positions 0, 0.5, 1 and 1.5 fall inside the two input frames (1, 10) and (3, 30). The last has
  // no following frame to blend with, so it repeats 3, 30; the third channel stays silent
  // throughout.
  auto streamer = idleStreamer(48000, 3);
  push(*streamer, {1, 10, 3, 30}, 2, 24000);  // step 0.5
  EXPECT_EQ(streamer->snapshot().queued, (std::vector<float>{1, 10, 0, 2, 20, 0, 3, 30, 0, 3, 30, 0}));

  auto mono = idleStreamer(48000, 2);
  push(*mono, {1, 3}, 1, 24000);
  EXPECT_EQ(mono->snapshot().queued, (std::vector<float>{1, 1, 2, 2, 3, 3, 3, 3}));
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

TEST(PcmResampler, HalfStepInterpolatesMidpointsAndRepeatsTheLastFrame) {
  const float a = 0x1.565556p-2f, b = -1.0f, c = 0.25f, d = 0.75f;
  auto streamer = idleStreamer(48000, 1);
  // Four frames at step 0.5 give eight outputs. Position 3.5 lies past the last frame's start with
  // nothing after it, so d appears twice; the next position is 4, which is phase 0.
  push(*streamer, {a, b, c, d}, 1, 24000);
  const auto view = streamer->snapshot();
  // a + (b - a) * 0.5 in float: b - a rounds first. Evaluated in double it would be -0x1.54d554p-2.
  EXPECT_EQ(view.queued, (std::vector<float>{a, -0x1.54d556p-2f, b, -0x1.8p-2f, c, 0.5f, d, d}));
  EXPECT_EQ(view.resamplePhase, 0.0);
}

TEST(PcmResampler, DoubleStepTakesEveryOtherFrameAndCarriesThePhase) {
  auto streamer = idleStreamer(48000, 1);
  push(*streamer, {1, 2, 3, 4, 5}, 1, 96000);
  auto view = streamer->snapshot();
  EXPECT_EQ(view.queued, (std::vector<float>{1, 3, 5}));
  EXPECT_EQ(view.resamplePhase, 1.0);

  // Reading starts at the carried phase 1, so the block yields its frames 1 and 3, that is 7 and
  // 9. The two pushes together give what one block of 1 to 9 would; without the phase the second
  // would begin at 6.
  push(*streamer, {6, 7, 8, 9}, 1, 96000);
  view = streamer->snapshot();
  EXPECT_EQ(view.queued, (std::vector<float>{1, 3, 5, 7, 9}));
  EXPECT_EQ(view.resamplePhase, 1.0);
}

// Every sample of a mono block copied to each of the channels.
std::vector<float> widen(const std::vector<float>& mono, std::int64_t channels) {
  std::vector<float> wide;
  for (float sample : mono) wide.insert(wide.end(), std::size_t(channels), sample);
  return wide;
}

TEST(PcmResampler, SingleRoundedFloatOperationsAcrossBlocks) {
  // 44100 into 48000. The fractions are rounded to float, and subtract, multiply and add
  // are each rounded: a fused multiply-add gives -0x1.c87e22p-1, 0x1.7ffffp-5 and
  // -0x1.19999ap-3 for three of these, double arithmetic -0x1.b33332p-3 for another.
  // Wide frames are computed in groups: every channel must still round the same way.
  for (const std::int64_t channels : {1, 2, 9, 32}) {
    SCOPED_TRACE(testing::Message() << channels << " ch");
    auto streamer = idleStreamer(48000, channels);
    // The step is 0.91875, so positions 0, 0.91875, 1.8375, 2.75625 and 3.675 fall inside four
    // frames. The next is 4.59375, leaving 0.59375.
    push(*streamer, widen({0x1.565556p-2f, -1.0f, 0.25f, 0.75f}, channels), channels, 44100);
    auto view = streamer->snapshot();
    EXPECT_EQ(view.queued, widen({0x1.565556p-2f, -0x1.c87e2p-1f, 0x1.8p-5f, 0x1.41999ap-1f, 0x1.8p-1f}, channels));
    EXPECT_EQ(view.resamplePhase, 0.59375);

    // From 0.59375 the positions are 1.5125, 2.43125 and 3.35, four outputs in all; 4.26875 is
    // next, so 0.26875 remains.
    push(*streamer, widen({0.1f, -0.3f, 0.7f, 0.9f}, channels), channels, 44100);
    view = streamer->snapshot();
    EXPECT_EQ(std::vector<float>(view.queued.begin() + 5 * channels, view.queued.end()),
              widen({-0x1.199998p-3f, 0x1.b3333p-3f, 0x1.928f5cp-1f, 0x1.ccccccp-1f}, channels));
    EXPECT_EQ(view.resamplePhase, 0x1.133333333333p-2);
  }
}

TEST(PcmResampler, PhaseBeyondTheBlockYieldsNothingAndShrinks) {
  auto streamer = idleStreamer(8000, 1);
  push(*streamer, {1, 2}, 1, 80000);  // step 10: one output, phase 8
  // Phase 8 is beyond these three frames, so nothing comes out and only the block's length is
  // taken off: 8 - 3 = 5.
  push(*streamer, {3, 4, 5}, 1, 80000);
  const auto view = streamer->snapshot();
  EXPECT_EQ(view.queued, (std::vector<float>{1}));
  EXPECT_EQ(view.resamplePhase, 5.0);
}

// A tiny source rate yields far more frames than the ring keeps; what stays is exactly the
// newest of them, with the phase the whole block would leave.
TEST(PcmResampler, ABlockBeyondTheRingKeepsItsNewestFramesExactly) {
  const auto streamer = idleStreamer(8000, 1);  // a ring of 4096 samples
  const std::vector<float> input = ramp(100, 0.5f);
  const double step = 80.0 / 8000.0;
  std::vector<float> all;
  // This loop is the reference: it produces the whole output, about 10000 samples, and the ring
  // must hold its tail bit for bit. The position is summed step by step, because start + n * step
  // would round differently and shift both the fractions and the final phase.
  double pos = 0.0;
  while (pos < 100.0) {
    const auto l = std::int64_t(pos);
    const float frac = float(pos - double(l));
    // The right neighbour is clamped to the last frame, so positions past 99 repeat it.
    const float a = input[std::size_t(l)], b = input[std::size_t(std::min<std::int64_t>(l + 1, 99))];
    const float d = b - a, p = d * frac;
    all.push_back(a + p);
    pos += step;
  }
  // Proves that the ring really overflows, and keeps end() - 4096 below within the vector.
  ASSERT_GT(all.size(), 4096u);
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

  std::vector<float> left = {1, 3}, right = {10, 30};
  // The lists are joined before resampling: the frames (1, 10) and (3, 30) are read at step 0.5,
  // giving the midpoint 2, 20 and the last frame twice.
  BufferList list({buffer(left, 1), buffer(right, 1)});
  streamer->pushAudioBufferList(list.list(), 24000);
  EXPECT_EQ(streamer->snapshot().queued, (std::vector<float>{1, 10, 2, 20, 3, 30, 3, 30}));
}

}  // namespace
