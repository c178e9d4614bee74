// The program watches its own capture stream: one that stops delivering (here its node is
// destroyed under it) is made again within about a second, and the capture goes on; one that
// cannot be made to deliver again ends the capture with an error and status 6.

#include <thread>

#include "e2e_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The program's own capture streams in the graph now (a tap's, or an input device's).
std::vector<int> captureStreamsOf(pid_t program) {
  std::vector<int> nodes;
  for (const auto& node : streamNodesOf(pwDump(), program))
    if (const std::string mediaClass = node["info"]["props"].value("media.class", "");
        mediaClass == kCaptureStreamClass || mediaClass == "Stream/Input/Audio")
      nodes.push_back(node.value("id", -1));
  return nodes;
}

void destroy(const std::vector<int>& nodes) {
  for (const int node : nodes) runTool({"pw-cli", "destroy", std::to_string(node)});
}

struct WatchdogCase {
  std::string name;
  std::vector<std::string> args;  // PLAYER stands for the player's pid
};

class StreamWatchdog : public GraphTest, public testing::WithParamInterface<WatchdogCase> {
 protected:
  // A player for the mode, and a request to capture it.
  void SetUp() override {
    GraphTest::SetUp();
    const bool device = GetParam().name == "device";
    player_ = device ? startPlayer(tone(1000).mono().into("test-mic-feed")) : startPlayer(tone(440));
    ASSERT_TRUE(player_);
    request_.args = GetParam().args;
    for (auto& a : request_.args)
      if (a == "PLAYER") a = std::to_string(player_->pid());
  }
  std::unique_ptr<BackgroundProcess> player_;
  CaptureRequest request_;
};

TEST_P(StreamWatchdog, MakesAStreamThatStoppedDeliveringAgain) {
  CaptureRequest& request = request_;
  request.seconds = 3.5;
  double destroyedAt = -1;
  request.whileCapturing = [&](pid_t program) {
    std::this_thread::sleep_for(500ms);
    const auto streams = captureStreamsOf(program);
    ASSERT_EQ(streams.size(), 1u);
    destroyedAt = 0.5;
    destroy(streams);
  };
  const auto capture = runCapture(request);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  EXPECT_EQ(capture.child.exitStatus, 0) << capture.child.err;
  EXPECT_EQ(capture.statuses.size(), 1u) << capture.child.err;
  ASSERT_GE(destroyedAt, 0);
  // PCM again within 1.5 s of the loss: the second after it, and the making.
  double resumedAt = -1;
  double previous = 0;
  for (const auto& [at, bytes] : capture.arrivals) {
    if (at > destroyedAt + 0.1 && at - previous > 0.5) resumedAt = at;
    previous = at;
  }
  RecordProperty("resumedAfterMs", std::to_string((resumedAt - destroyedAt) * 1000));
  EXPECT_LT(resumedAt - destroyedAt, 1.5) << "the PCM did not come back in time";
  // The tone is heard again in the end.
  const auto all = channelOf(floatsOf(capture.pcm), 2, 0);
  ASSERT_GT(all.size(), 48000u);
  const std::vector<float> last(all.end() - 24000, all.end());
  EXPECT_GT(rmsDb(last), -30) << "silent after the stream was made again";
}

TEST_P(StreamWatchdog, EndsWithStatusSixWhenTheStreamCannotBeMadeToDeliver) {
  CaptureRequest& request = request_;
  request.seconds = 6;
  request.timeout = 12000ms;
  Clock::time_point firstLoss{};
  request.whileCapturing = [&](pid_t program) {
    std::this_thread::sleep_for(300ms);
    // Every stream the program makes is destroyed as soon as it is seen, for 4 s.
    const auto until = Clock::now() + 4s;
    while (Clock::now() < until && cpuSecondsOf(program) >= 0) {
      const auto streams = captureStreamsOf(program);
      if (!streams.empty() && firstLoss == Clock::time_point{}) firstLoss = Clock::now();
      destroy(streams);
      std::this_thread::sleep_for(20ms);
    }
  };
  const auto capture = runCapture(request);
  ASSERT_FALSE(capture.stopped) << "it ran on: " << capture.child.err;
  EXPECT_EQ(capture.child.exitStatus, 6);
  ASSERT_EQ(capture.statuses.size(), 2u) << capture.child.err;
  EXPECT_EQ(capture.statuses[1].value("status", ""), "error");
  EXPECT_EQ(capture.statuses[1].value("message", ""), "Lost the connection to the audio server");
  ASSERT_NE(firstLoss, Clock::time_point{});
  const double ms = std::chrono::duration<double, std::milli>(capture.endedAt - firstLoss).count();
  RecordProperty("lossToEndMs", std::to_string(ms));
  EXPECT_LT(ms, 3000) << "two silent seconds and the making";
}

INSTANTIATE_TEST_SUITE_P(Modes, StreamWatchdog,
                         testing::Values(WatchdogCase{"app", {"--capture-app", "--pid", "PLAYER"}},
                                         WatchdogCase{"app_muted", {"--capture-app", "--pid", "PLAYER", "--mute"}},
                                         WatchdogCase{"loopback", {"--capture-loopback"}},
                                         WatchdogCase{"device", {"--capture-device", "--device-id", "test-mic"}}),
                         [](const testing::TestParamInfo<WatchdogCase>& info) { return info.param.name; });

}  // namespace
