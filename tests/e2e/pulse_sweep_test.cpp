// PulseAudio only: a tap whose run died with its guardian stays in the server (modules belong
// to the server), until the next capture sweeps it away and the stream it held is heard again.

#include <thread>

#include "sound_server_support.h"

namespace {

using namespace std::chrono_literals;

class PulseSweep : public testing::Test {
 protected:
  void SetUp() override { setUpServer(Server::pulseaudio); }
  void TearDown() override { expectNoTapLeft(); }
};

TEST_F(PulseSweep, TheNextCaptureRemovesATapWhoseOwnerAndGuardianAreGone) {
  auto player = startPaPlayer({});
  ASSERT_TRUE(player);
  CaptureRequest request;
  request.args = {"--capture-app", "--pid", std::to_string(player->pid()), "--mute"};
  request.seconds = 0.5;
  request.stopBy = StopBy::sigkill;
  bool guardianKilled = false;
  request.whileCapturing = [&](pid_t) {
    for (const pid_t guardian : guardianProcesses()) guardianKilled = kill(guardian, SIGKILL) == 0 || guardianKilled;
  };
  const auto first = runCapture(request);
  ASSERT_TRUE(first.stopped) << first.child.err;
  ASSERT_TRUE(guardianKilled);
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(tapModules().empty()) << "nothing was left to sweep";
  const auto inputs = sinkInputsOf(player->pid());
  ASSERT_FALSE(inputs.empty());
  EXPECT_NE(sinkName(inputs[0].value("sink", -1LL)), "test-speakers") << "the player was not in the tap";

  // Any later application capture sweeps first; the server moves the player to the default sink.
  auto other = startPaPlayer({.frequency = 660});
  ASSERT_TRUE(other);
  CaptureRequest next;
  next.args = {"--capture-app", "--pid", std::to_string(other->pid())};
  next.seconds = 0.5;
  const auto second = runCapture(next);
  ASSERT_TRUE(second.stopped) << second.child.err;
  EXPECT_EQ(second.child.exitStatus, 0);
  EXPECT_TRUE(tapModules().empty());
  EXPECT_TRUE(tapSinkNames().empty());
  const auto back = sinkInputsOf(player->pid());
  ASSERT_FALSE(back.empty());
  EXPECT_EQ(sinkName(back[0].value("sink", -1LL)), "test-speakers");
}

}  // namespace
