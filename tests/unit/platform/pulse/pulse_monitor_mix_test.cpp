// The sum of a tap's monitor streams, block by block of the capture's clock.

#include "platform/pulse/pulse_monitor_mix.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Stereo, a margin of 2 frames at first, at most 6 held.
PaMonitorMix mix() { return PaMonitorMix(2, 2, 6); }

// The loop thread mixes with the loop's lock held; here the test's thread stands for it.
std::vector<float> next(PaMonitorMix& m, std::size_t frames, float base = 0) {
  assertLoopLocked();
  std::vector<float> out(frames * 2, base);
  m.mixInto(out.data(), frames);
  return out;
}

TEST(MonitorMix, AddsEveryStreamOntoTheClocksBlockFrameByFrame) {
  assertLoopLocked();
  PaMonitorMix m = mix();
  const float a[] = {1, 2, 3, 4};
  const float b[] = {10, 20, 30, 40};
  m.push(7, a, 2);
  m.push(8, b, 2);
  EXPECT_EQ(next(m, 2, 0.5f), (std::vector<float>{11.5f, 22.5f, 33.5f, 44.5f}));
}

TEST(MonitorMix, AStreamJoinsOnceItHoldsItsMarginFromItsFirstFrame) {
  assertLoopLocked();
  PaMonitorMix m = mix();
  const float first[] = {1, 1};
  const float second[] = {2, 2, 3, 3};
  m.push(7, first, 1);
  EXPECT_EQ(next(m, 1), (std::vector<float>{0, 0})) << "below its margin";
  m.push(7, second, 2);
  EXPECT_EQ(next(m, 2), (std::vector<float>{1, 1, 2, 2}));
  EXPECT_EQ(next(m, 1), (std::vector<float>{3, 3}));
}

// A stream that ran dry gives what it had, then nothing until a wider margin is back: no
// block made of scraps with a hole after each.
TEST(MonitorMix, AStreamThatRanDryWaitsForAWiderMargin) {
  assertLoopLocked();
  PaMonitorMix m = mix();
  const float three[] = {1, 1, 2, 2, 3, 3};
  m.push(7, three, 3);
  EXPECT_EQ(next(m, 2), (std::vector<float>{1, 1, 2, 2}));
  EXPECT_EQ(next(m, 2), (std::vector<float>{3, 3, 0, 0}));
  const float more[] = {4, 4, 5, 5};
  m.push(7, more, 2);
  EXPECT_EQ(next(m, 1), (std::vector<float>{0, 0})) << "two frames are below a margin of three";
  const float six[] = {6, 6};
  m.push(7, six, 1);
  EXPECT_EQ(next(m, 2), (std::vector<float>{4, 4, 5, 5}));
  // Never wider than half the backlog.
  EXPECT_EQ(next(m, 2), (std::vector<float>{6, 6, 0, 0}));
  const float three2[] = {7, 7, 8, 8, 9, 9};
  m.push(7, three2, 3);
  EXPECT_EQ(next(m, 1), (std::vector<float>{7, 7}));
}

TEST(MonitorMix, ABacklogIsCutToTheNewestMargin) {
  assertLoopLocked();
  PaMonitorMix m = mix();
  const float seven[] = {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7};
  m.push(7, seven, 7);
  EXPECT_EQ(next(m, 3), (std::vector<float>{6, 6, 7, 7, 0, 0}));
}

TEST(MonitorMix, AHoleCountsAsSilenceOfItsLength) {
  assertLoopLocked();
  PaMonitorMix m = mix();
  const float one[] = {1, 1};
  m.push(7, nullptr, 1);
  m.push(7, one, 1);
  EXPECT_EQ(next(m, 2), (std::vector<float>{0, 0, 1, 1}));
}

TEST(MonitorMix, ARemovedStreamLeavesNothingBehind) {
  assertLoopLocked();
  PaMonitorMix m = mix();
  const float two[] = {1, 1, 2, 2};
  m.push(7, two, 2);
  m.push(8, two, 2);
  m.remove(7);
  EXPECT_EQ(next(m, 2), (std::vector<float>{1, 1, 2, 2}));
}

}  // namespace
