// --capture-app --mute: the listener stops hearing the application while the tool hears it,
// and hears it again once the tool has gone, however it went.

#include <cmath>
#include <thread>

#include "e2e_support.h"

namespace {

const double kToneDb = 20 * std::log10(0.5 / std::sqrt(2.0));  // a sine of amplitude 0.5
constexpr double kSilentDb = -70;

class Mute : public GraphTest, public testing::WithParamInterface<StopBy> {};
class MuteBesideAPlainCapture : public GraphTest {};

// Heard on the speakers: the last part of a recording carries the tone.
void expectHeard(const Recording& recording, double fromSeconds, const std::string& what) {
  const auto samples = recording.channel(0, fromSeconds);
  ASSERT_GT(samples.size(), 4800u) << what;
  EXPECT_NEAR(toneLevelDb(samples, 48000, 440), kToneDb, 1.0) << what;
}

TEST_P(Mute, SilencesTheSpeakersOnlyWhileTapped) {
  auto player = startPlayer(tone(440));
  ASSERT_TRUE(player);
  const int playerNode = [&] {
    const auto nodes = streamNodesOf(pwDump(), player->pid());
    return nodes.empty() ? -1 : nodes[0].value("id", -1);
  }();
  ASSERT_GE(playerNode, 0);

  Recording whileTapped;
  CaptureRequest request;
  request.args = {"--capture-app", "--pid", std::to_string(player->pid()), "--mute"};
  request.seconds = 2.0;
  request.stopBy = GetParam();
  request.whileCapturing = [&](pid_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the move to the tap settles
    whileTapped = recordSpeakers(1.0);
  };
  const auto capture = runCapture(request);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  if (GetParam() == StopBy::sigkill)
    EXPECT_EQ(capture.child.termSignal, SIGKILL);
  else
    EXPECT_EQ(capture.child.exitStatus, 0);

  EXPECT_LT(rmsDb(whileTapped.channel(0, 0.1)), kSilentDb) << "the speakers still played the tapped player";
  EXPECT_LT(rmsDb(whileTapped.channel(1, 0.1)), kSilentDb);
  // The tool heard it all the while, for the whole of its capture.
  const auto captured = capturedChannel(capture, 2, 0, 48000);
  EXPECT_NEAR(zeroCrossingFrequency(captured, 48000), 440, 4.4);
  EXPECT_NEAR(rmsDb(captured), kToneDb, 1.0);

  const auto ended = std::chrono::steady_clock::now();
  // Within 2 s of the tool's end the player is back on the speakers...
  expectHeard(recordSpeakers(2.0), 1.6, "the tapped player after the tool ended");
  // ...and after an orderly stop the tool has taken back its routing (a killed tool cannot:
  // the session manager moves the stream, its target being gone).
  if (GetParam() != StopBy::sigkill) {
    for (const auto& [key, value] : defaultMetadataOf(pwDump(), playerNode))
      EXPECT_TRUE(key != "target.node" && key != "target.object") << key << " = " << value << " left on the player";
  }

  // A player started afterwards under the same name is not sent to the vanished tap.
  player.reset();
  auto next = startPlayer(tone(440));
  ASSERT_TRUE(next);
  expectHeard(recordSpeakers(1.0), 0.3, "a player started after the capture");

  // The session manager suspends a sink that has been idle for 5 s; it must outlive that
  // timer of the vanished tap sink.
  std::this_thread::sleep_until(ended + std::chrono::milliseconds(6000));
  expectGraphDaemonsAlive();
}

// A muted capture started while a plain capture of the same player runs: the speakers go
// silent all the same, both captures hear the player, and the speakers have it back after.
TEST_F(MuteBesideAPlainCapture, SilencesTheSpeakersAndBothHearThePlayer) {
  auto player = startPlayer(tone(440));
  ASSERT_TRUE(player);
  const std::vector<std::string> target = {"--capture-app", "--pid", std::to_string(player->pid())};
  CaptureResult muted;
  Recording whileMuted;
  CaptureRequest plain;
  plain.args = target;
  plain.seconds = 3.5;
  plain.whileCapturing = [&](pid_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CaptureRequest request;
    request.args = target;
    request.args.push_back("--mute");
    request.seconds = 1.5;
    request.whileCapturing = [&](pid_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      whileMuted = recordSpeakers(0.8);
    };
    muted = runCapture(request);
  };
  const auto first = runCapture(plain);
  ASSERT_TRUE(first.stopped) << first.child.err;
  ASSERT_TRUE(muted.stopped) << muted.child.err;
  EXPECT_LT(rmsDb(whileMuted.channel(0, 0.1)), kSilentDb) << "the speakers still played the muted player";
  EXPECT_NEAR(rmsDb(capturedChannel(muted, 2, 0, 48000)), kToneDb, 1.0) << "the muted capture";
  EXPECT_NEAR(rmsDb(capturedChannel(first, 2, 0, 48000)), kToneDb, 1.0) << "the plain capture";
  expectHeard(recordSpeakers(1.5), 0.5, "the player after both captures");
}

INSTANTIATE_TEST_SUITE_P(Stops, Mute, testing::Values(StopBy::stdinEof, StopBy::sigkill),
                         [](const testing::TestParamInfo<StopBy>& info) {
                           return std::string(info.param == StopBy::sigkill ? "AfterSigkill" : "AfterOrderlyStop");
                         });

}  // namespace
