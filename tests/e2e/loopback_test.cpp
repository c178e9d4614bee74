// --capture-loopback: everything that plays, except the host application.

#include <thread>

#include "e2e_support.h"

namespace {

// Players sound into the test graph while the tool captures it, and the checks measure the level
// of single frequencies instead of comparing samples. Each player in a test has its own pitch, so
// one capture shows who is in it. The first test measures against a speaker recording made before
// the capture, the second weighs two players against each other within one capture.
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
    // The reference holds the host's tone too, so the limit is relative: 40 dB down is a hundredth
    // of its amplitude.
    EXPECT_LT(toneLevelDb(samples, 48000, 1320), toneLevelDb(reference, 48000, 1320) - 40)
        << "the host application was captured, channel " << channel;
  }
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
  // Guards the next line, where fewer than 48000 samples would put the iterator before begin().
  ASSERT_GT(samples.size(), 48000u);
  samples.erase(samples.begin(), samples.end() - 48000);
  const double early440 = toneLevelDb(samples, 48000, 440);
  // Without this floor, two equally silent tones would pass the comparison below.
  EXPECT_GT(early440, -20);
  EXPECT_NEAR(toneLevelDb(samples, 48000, 660), early440, 1.0) << "the late player is missing";
}

}  // namespace
