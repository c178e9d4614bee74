// The sum of a tap's record streams: the leader's blocks as they come, the others added on.

#include "platform/pulse/pulse_monitor_mix.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Block = std::vector<float>;

// Stereo, a margin of 2 frames at first, at most 6 held, a leader lapses after 4 clock frames.
// The loop thread pushes with the loop's lock held; here the test's thread stands for it.
struct Mix {
  Mix() : mix(2, 2, 6, 4) {
    assertLoopLocked();
    mix.setOutput(
        [this](const float* samples, std::size_t frames) { out.emplace_back(samples, samples + frames * 2); });
  }
  // What went out during one push.
  std::vector<Block> push(std::uint32_t stream, const Block& samples) {
    assertLoopLocked();
    out.clear();
    mix.push(stream, samples.data(), samples.size() / 2);
    return out;
  }
  PaMonitorMix mix;
  std::vector<Block> out;
};

constexpr std::uint32_t kA = 7;
constexpr std::uint32_t kB = 8;

TEST(MonitorMix, TheClockLeadsUntilAMonitorDeliversWhoseBlocksThenGoOutAsTheyCome) {
  assertLoopLocked();
  Mix m;
  EXPECT_EQ(m.push(kPaMixClock, {0.5f, 0.5f, 0, 0}), (std::vector<Block>{{0.5f, 0.5f, 0, 0}}));
  EXPECT_EQ(m.push(kA, {1, 2, 3, 4}), (std::vector<Block>{{1, 2, 3, 4}})) << "at once, with no margin";
  EXPECT_TRUE(m.push(kPaMixClock, {0, 0}).empty()) << "the clock follows";
  EXPECT_EQ(m.push(kA, {5, 6}), (std::vector<Block>{{5, 6}}));
}

TEST(MonitorMix, AFollowerIsAddedFrameByFrameOnceItHoldsItsMargin) {
  assertLoopLocked();
  Mix m;
  m.push(kA, {1, 1});
  m.push(kB, {10, 10});
  EXPECT_EQ(m.push(kA, {2, 2}), (std::vector<Block>{{2, 2}})) << "below its margin";
  m.push(kB, {20, 20, 30, 30});
  EXPECT_EQ(m.push(kA, {3, 3, 4, 4}), (std::vector<Block>{{13, 13, 24, 24}}));
  EXPECT_EQ(m.push(kA, {5, 5}), (std::vector<Block>{{35, 35}}));
}

// A follower that ran dry gives what it had, then nothing until a wider margin is back: no
// block made of scraps with a hole after each.
TEST(MonitorMix, AFollowerThatRanDryWaitsForAWiderMargin) {
  assertLoopLocked();
  Mix m;
  m.push(kA, {0, 0});
  m.push(kB, {1, 1, 2, 2, 3, 3});
  EXPECT_EQ(m.push(kA, {0, 0, 0, 0}), (std::vector<Block>{{1, 1, 2, 2}}));
  EXPECT_EQ(m.push(kA, {0, 0, 0, 0}), (std::vector<Block>{{3, 3, 0, 0}}));
  m.push(kB, {4, 4, 5, 5});
  EXPECT_EQ(m.push(kA, {0, 0}), (std::vector<Block>{{0, 0}})) << "two frames are below a margin of three";
  m.push(kB, {6, 6});
  EXPECT_EQ(m.push(kA, {0, 0, 0, 0}), (std::vector<Block>{{4, 4, 5, 5}}));
  // Never wider than half the backlog.
  EXPECT_EQ(m.push(kA, {0, 0, 0, 0}), (std::vector<Block>{{6, 6, 0, 0}}));
  m.push(kB, {7, 7, 8, 8, 9, 9});
  EXPECT_EQ(m.push(kA, {0, 0}), (std::vector<Block>{{7, 7}}));
}

TEST(MonitorMix, AFollowersBacklogIsCutToTheNewestMargin) {
  assertLoopLocked();
  Mix m;
  m.push(kA, {0, 0});
  m.push(kB, {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7});
  EXPECT_EQ(m.push(kA, {0, 0, 0, 0, 0, 0}), (std::vector<Block>{{6, 6, 7, 7, 0, 0}}));
}

TEST(MonitorMix, AHoleCountsAsSilenceOfItsLength) {
  assertLoopLocked();
  Mix m;
  m.out.clear();
  m.mix.push(kA, nullptr, 1);
  EXPECT_EQ(m.out, (std::vector<Block>{{0, 0}}));
  EXPECT_EQ(m.push(kA, {1, 1}), (std::vector<Block>{{1, 1}}));
}

// A paused player's monitor delivers nothing: the clock takes over its silence, and the
// monitor leads again once it delivers.
TEST(MonitorMix, ALeaderThatLapsesLeavesTheLeadToTheClock) {
  assertLoopLocked();
  Mix m;
  m.push(kA, {1, 1});
  EXPECT_TRUE(m.push(kPaMixClock, {0, 0, 0, 0}).empty());
  EXPECT_TRUE(m.push(kPaMixClock, {0, 0, 0, 0}).empty());
  EXPECT_EQ(m.push(kPaMixClock, {0.5f, 0.5f}), (std::vector<Block>{{0, 0, 0, 0, 0, 0, 0, 0, 0.5f, 0.5f}}))
      << "lapsed after 4 frames";
  EXPECT_EQ(m.push(kPaMixClock, {0.25f, 0.25f}), (std::vector<Block>{{0.25f, 0.25f}}));
  EXPECT_EQ(m.push(kA, {2, 2}), (std::vector<Block>{{2, 2}}));
}

// Long blocks of a clock that brings only silence: what the leader's blocks covered is not
// brought out again, and a lapse brings out all the time since the leader's last block, even
// beyond the backlog.
TEST(MonitorMix, ASilentClockBringsOutTheTimeSinceTheLeadersLastBlock) {
  assertLoopLocked();
  Mix m;
  m.mix.setClock(false, 8);
  m.push(kA, {1, 1});
  m.push(kPaMixClock, Block(10, 0.0f));
  EXPECT_EQ(m.push(kA, {2, 2}), (std::vector<Block>{{2, 2}})) << "nothing of the clock added";
  EXPECT_TRUE(m.push(kPaMixClock, Block(10, 0.0f)).empty());
  EXPECT_EQ(m.push(kPaMixClock, Block(10, 0.0f)), (std::vector<Block>{Block(20, 0.0f)}))
      << "lapsed after 8 frames: 10 frames since the leader's last block, more than the backlog of 6";
  EXPECT_EQ(m.push(kA, {3, 3}), (std::vector<Block>{{3, 3}}));
}

TEST(MonitorMix, ARemovedStreamLeavesNothingBehindAndARemovedLeaderTheLeadToTheClock) {
  assertLoopLocked();
  Mix m;
  m.push(kA, {1, 1});
  m.push(kB, {5, 5, 5, 5});
  m.mix.remove(kB);
  EXPECT_EQ(m.push(kA, {2, 2}), (std::vector<Block>{{2, 2}}));
  m.mix.remove(kA);
  EXPECT_EQ(m.push(kPaMixClock, {0, 0}), (std::vector<Block>{{0, 0}}));
}

TEST(MonitorMix, WithoutAnOutputNothingGoesOut) {
  assertLoopLocked();
  Mix m;
  m.mix.setOutput(nullptr);
  EXPECT_TRUE(m.push(kA, {1, 1}).empty());
}

}  // namespace
