// An effects chain in front of the speakers, as an equalizer makes one: a virtual sink whose
// filter (pw-loopback, another client) plays what it gets on to the speakers. Loopback hears
// each application's sound once, the host stays out even through the chain, and a player in
// the chain is captured, muted, and given back to the chain however the capture ends.

#include <cmath>
#include <thread>

#include "sound_server_support.h"

namespace {

using namespace std::chrono_literals;

// The RMS of that sine is 0.5 / sqrt(2), about 0.354, so this is about -9.03 dB. The checks
// against kToneDb - 1 therefore need at least about -10.03 dB.
const double kToneDb = 20 * std::log10(0.5 / std::sqrt(2.0));  // a sine of amplitude 0.5
constexpr double kSilentDb = -70;

bool hasNode(const nlohmann::json& dump, const std::string& name) {
  for (const auto& object : dump)
    if (object.value("type", "") == "PipeWire:Interface:Node" && object["info"]["props"].value("node.name", "") == name)
      return true;
  return false;
}

// The node ids that the stream nodes of pid feed through links.
std::vector<std::string> peersOf(const nlohmann::json& dump, pid_t pid) {
  // A pid without stream nodes leaves this empty, so no link matches and the result is empty. A
  // sink linked on two channels is listed twice, which does not matter to a search by name.
  std::vector<int> streams = idsOf(streamNodesOf(dump, pid));
  std::vector<std::string> peers;
  for (const auto& object : dump) {
    if (object.value("type", "") != "PipeWire:Interface:Link") continue;
    const auto& info = object["info"];
    if (std::find(streams.begin(), streams.end(), info.value("output-node-id", -1)) == streams.end()) continue;
    // The fallback ids differ on purpose: -1 for a link without an input, -2 for an object without
    // an id. Two missing ids thus never compare equal.
    const int input = info.value("input-node-id", -1);
    for (const auto& node : dump)
      if (node.value("id", -2) == input) peers.push_back(node["info"]["props"].value("node.name", ""));
  }
  return peers;
}
// Takes a new dump on each call, so it can be polled with waitUntil while links are still
// changing.
bool feeds(pid_t pid, const std::string& sink) {
  const auto peers = peersOf(pwDump(), pid);
  return std::find(peers.begin(), peers.end(), sink) != peers.end();
}

class EffectsChain : public GraphTest {
 protected:
  void SetUp() override {
    GraphTest::SetUp();
    chain_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
        "pw-loopback", "--capture-props=media.class=Audio/Sink node.name=test-chain node.description=Chain",
        "--playback-props=node.name=test-chain-out target.object=test-speakers"});
    // Both ends must exist: a player could already enter the sink while the way on to the speakers
    // is still missing. A fatal failure here skips the test body, but TearDown still runs.
    ASSERT_TRUE(
        waitUntil([] { return hasNode(pwDump(), "test-chain") && hasNode(pwDump(), "test-chain-out"); }, 4000ms));
  }
  void TearDown() override {
    // A test may have made the chain the default sink, and may have failed before its end, so the
    // speakers become the default again here, before the chain goes.
    pactl({"set-default-sink", "test-speakers"});
    chain_.reset();
    GraphTest::TearDown();
  }
  std::unique_ptr<BackgroundProcess> chain_;
};

// What the speakers heard of a frequency against what loopback captured of it.
void expectHeardOnce(double speakersDb, const CaptureResult& capture, int frequency, const std::string& what) {
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  const double capturedDb = toneLevelDb(capturedChannel(capture, 2, 0, 48000), 48000, frequency);
  EXPECT_NEAR(capturedDb, speakersDb, 1.0) << what << ": +6 dB is the sound twice";
}

TEST_F(EffectsChain, LoopbackHearsAPlayerInTheChainOnceAsAChosenOutputAndAsTheDefault) {
  auto chosen = startPlayer(tone(440).into("test-chain"));
  ASSERT_TRUE(chosen);
  const double chosenDb = toneLevelDb(recordSpeakers(1.0).channel(0, 0.2), 48000, 440);
  ASSERT_GT(chosenDb, kToneDb - 1) << "the chain does not play on the speakers";
  CaptureRequest request;
  request.args = {"--capture-loopback"};
  expectHeardOnce(chosenDb, runCapture(request), 440, "a player sent to the chain");
  chosen.reset();

  ASSERT_TRUE(pactl({"set-default-sink", "test-chain"}));
  auto onDefault = startPlayer(tone(660));
  ASSERT_TRUE(onDefault);
  // The player names no target, so its link to the chain has to be seen first. If it played
  // straight to the speakers, the levels could agree without the chain being tested.
  ASSERT_TRUE(waitUntil([&] { return feeds(onDefault->pid(), "test-chain"); }, 3000ms));
  const double defaultDb = toneLevelDb(recordSpeakers(1.0).channel(0, 0.2), 48000, 660);
  expectHeardOnce(defaultDb, runCapture(request), 660, "a player on the chain as the default output");
}

TEST_F(EffectsChain, TheHostPlayingThroughTheChainIsLeftOut) {
  auto player = startPlayer(tone(440));
  auto host = startPlayer(tone(1320).into("test-chain").claiming({{"application.id", "com.corvanelle.pro"}}));
  ASSERT_TRUE(player && host);
  const auto speakers = recordSpeakers(1.0).channel(0, 0.2);
  // The host must be audible on the speakers, or its absence from the capture would prove nothing.
  ASSERT_GT(toneLevelDb(speakers, 48000, 1320), kToneDb - 1);
  CaptureRequest request;
  request.args = {"--capture-loopback"};
  const auto capture = runCapture(request);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  const auto samples = capturedChannel(capture, 2, 0, 48000);
  EXPECT_NEAR(toneLevelDb(samples, 48000, 440), toneLevelDb(speakers, 48000, 440), 1.0);
  // 40 dB less is a hundredth of the amplitude: with the host at -9 dB on the speakers, the
  // capture must stay below -49 dB.
  EXPECT_LT(toneLevelDb(samples, 48000, 1320), toneLevelDb(speakers, 48000, 1320) - 40)
      << "the host was heard through the chain";
}

class EffectsChainCapture : public EffectsChain, public testing::WithParamInterface<std::tuple<bool, StopBy>> {};

TEST_P(EffectsChainCapture, APlayerInTheChainIsCapturedAndGivenBackToTheChain) {
  const auto [muted, stopBy] = GetParam();
  auto player = startPlayer(tone(440).into("test-chain"));
  ASSERT_TRUE(player);
  // Measured before the capture starts, as the reference for the captured level, the unmuted
  // speakers and the level after the capture.
  const double speakersDb = toneLevelDb(recordSpeakers(1.0).channel(0, 0.2), 48000, 440);
  CaptureRequest request;
  request.args = {"--capture-app", "--pid", std::to_string(player->pid())};
  if (muted) request.args.push_back("--mute");
  request.seconds = 2.0;
  request.stopBy = stopBy;
  Recording whileTapped;
  // Fills whileTapped by reference, for use once runCapture has returned. The pause keeps the
  // moment of rerouting out of the recording, where a muted player might still be heard.
  request.whileCapturing = [&](pid_t) {
    std::this_thread::sleep_for(300ms);
    whileTapped = recordSpeakers(1.0);
  };
  const auto capture = runCapture(request);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  EXPECT_NEAR(toneLevelDb(capturedChannel(capture, 2, 0, 48000), 48000, 440), speakersDb, 1.0);
  const double tappedDb = toneLevelDb(whileTapped.channel(0, 0.1), 48000, 440);
  if (muted)
    EXPECT_LT(tappedDb, kSilentDb) << "the speakers still played the muted player";
  else
    EXPECT_NEAR(tappedDb, speakersDb, 1.0);

  // After SIGKILL the program can run no cleanup of its own, yet the player must return to the
  // chain within the same 2 s.
  EXPECT_TRUE(waitUntil([&] { return feeds(player->pid(), "test-chain"); }, 2000ms))
      << "the player is not back in the chain";
  // A link to the chain does not exclude a second one directly to the speakers, so that is checked
  // separately.
  EXPECT_FALSE(feeds(player->pid(), "test-speakers")) << "the player bypasses the chain";
  EXPECT_NEAR(toneLevelDb(recordSpeakers(1.0).channel(0, 0.3), 48000, 440), speakersDb, 1.0);
}

// Combines both mute settings with both ways to stop, four cases in all.
INSTANTIATE_TEST_SUITE_P(Stops, EffectsChainCapture,
                         testing::Combine(testing::Bool(), testing::Values(StopBy::stdinEof, StopBy::sigkill)),
                         [](const testing::TestParamInfo<std::tuple<bool, StopBy>>& info) {
                           // Test names must be unique and free of spaces and dashes, hence forms
                           // such as muted_sigkill and unmuted_eof.
                           return std::string(std::get<0>(info.param) ? "muted_" : "unmuted_") +
                                  (std::get<1>(info.param) == StopBy::sigkill ? "sigkill" : "eof");
                         });

}  // namespace
