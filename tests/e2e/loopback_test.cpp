// --capture-loopback: everything that plays, except the host application.

#include <thread>

#include "e2e_support.h"

namespace {

class Loopback : public GraphTest {};

TEST_F(Loopback, CapturesPlayersButNotTheHostApplication) {
  auto player = startPlayer(tone(440));
  auto host = startPlayer(tone(1320).claiming({{"application.id", "com.corvanelle.pro"}}));
  ASSERT_TRUE(player && host);
  const auto reference = recordSpeakers(1.0).channel(0, 0.2);

  CaptureRequest request;
  request.args = {"--capture-loopback"};
  const auto capture = runCapture(request);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  EXPECT_EQ(capture.child.exitStatus, 0);
  EXPECT_EQ(capture.child.err, statusLine("capturing", "Live macOS audio tap started", 0));
  for (int channel = 0; channel < 2; ++channel) {
    const auto samples = capturedChannel(capture, 2, channel, 48000);
    EXPECT_NEAR(toneLevelDb(samples, 48000, 440), toneLevelDb(reference, 48000, 440), 1.0) << "channel " << channel;
    EXPECT_LT(toneLevelDb(samples, 48000, 1320), toneLevelDb(reference, 48000, 1320) - 40)
        << "the host application was captured, channel " << channel;
  }
}

// The host as a browser-based application is built: its sound comes from a helper child of
// the same executable, which is the host all the same.
TEST_F(Loopback, LeavesOutAHostThatPlaysFromAHelperChild) {
  auto player = startPlayer(tone(440));
  ASSERT_TRUE(player);
  CaptureRequest request;
  request.args = {"--capture-loopback"};
  request.seconds = 2.0;
  request.wrapper = {CAT_E2E_TONE_CLIENT, "660", "--run-with-helper"};
  Recording speakers;
  request.whileCapturing = [&](pid_t) { speakers = recordSpeakers(1.0); };
  const auto capture = runCapture(request);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  const auto heard = speakers.channel(0, 0.2);
  ASSERT_GT(toneLevelDb(heard, 48000, 660), -20) << "the host's helper did not play";
  const auto samples = capturedChannel(capture, 2, 0, 48000, 0.8);
  EXPECT_NEAR(toneLevelDb(samples, 48000, 440), toneLevelDb(heard, 48000, 440), 1.0);
  EXPECT_LT(toneLevelDb(samples, 48000, 660), toneLevelDb(heard, 48000, 660) - 40) << "the host's helper was captured";
}

// A PulseAudio-protocol stream whose pid claim names no process of this user is no
// application's: loopback still hears it, as the listener does.
TEST_F(Loopback, HearsAStreamThatIsNoApplications) {
  BackgroundProcess player({"paplay", "--property=application.process.id=999999", toneFile(550, 2)});
  ASSERT_TRUE(waitForRunningStream(999999));
  const auto heard = recordSpeakers(1.0).channel(0, 0.2);
  ASSERT_GT(toneLevelDb(heard, 48000, 550), -20) << "the player did not play";
  CaptureRequest request;
  request.args = {"--capture-loopback"};
  const auto capture = runCapture(request);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  EXPECT_NEAR(toneLevelDb(capturedChannel(capture, 2, 0, 48000), 48000, 550), toneLevelDb(heard, 48000, 550), 1.0);
}

TEST_F(Loopback, CapturesAPlayerThatStartsDuringTheCapture) {
  auto early = startPlayer(tone(440));
  ASSERT_TRUE(early);
  std::unique_ptr<BackgroundProcess> late;
  CaptureRequest request;
  request.args = {"--capture-loopback"};
  request.seconds = 2.5;
  request.whileCapturing = [&](pid_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    late = startPlayer(tone(660));
  };
  const auto capture = runCapture(request);
  ASSERT_TRUE(late);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  // The last second: both players, at the same level.
  auto samples = capturedChannel(capture, 2, 0, 48000);
  ASSERT_GT(samples.size(), 48000u);
  samples.erase(samples.begin(), samples.end() - 48000);
  const double early440 = toneLevelDb(samples, 48000, 440);
  EXPECT_GT(early440, -20);
  EXPECT_NEAR(toneLevelDb(samples, 48000, 660), early440, 1.0) << "the late player is missing";
}

}  // namespace
