// Players of other kinds that already work, each captured at the speakers' level, muted and
// unmuted: GStreamer with two sinks, a libpulse process that replaces its stream while it is
// captured, aplay through PipeWire's ALSA plugin, a 5.1 stream and a mono one.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e_support.h"

namespace {

namespace fs = std::filesystem;

constexpr double kSilentDb = -70;

// A 5.1 WAV file with one tone in the centre and another in the left surround channel.
std::string surroundFile() {
  const std::string path = scratchFolder() + "/surround-5.1.wav";
  if (!fs::exists(path)) {
    const auto r = runTool({"sox",  "-n",   "-r",  "48000", "-b",    "16", path, "synth", "30", "sine", "1000",
                            "sine", "1500", "vol", "0.5",   "remix", "0",  "0",  "1",     "0",  "2",    "0"});
    if (r.exitStatus != 0) throw std::runtime_error("sox failed: " + r.err);
  }
  return path;
}

// Where the aplay test finds PipeWire's ALSA plugin; "" with the reason when it is not there.
std::string alsaHome(std::string& why) {
  const std::string folder = pipewireAlsaFolder();
  if (fs::exists(folder + "/home/.asoundrc")) return folder + "/home";
  std::ifstream reason(folder + "/unavailable");
  std::getline(reason, why);
  if (why.empty()) why = "scripts/pipewire-alsa.sh has not run (the ctest fixture runs it)";
  return "";
}

struct PlayerKind {
  const char* name;
  std::vector<std::string> argv;
  std::vector<double> frequencies;
  bool needsAlsaPlugin = false;
  // The player makes new streams while it plays: the speakers may hear a new stream for the
  // moment before it is moved.
  bool replacesStreams = false;
  std::size_t streams = 1;
};

class PlayerKinds : public GraphTest, public testing::WithParamInterface<PlayerKind> {};

std::vector<std::string> argvOf(const PlayerKind& kind) {
  std::vector<std::string> argv;
  for (const auto& a : kind.argv) {
    if (a == "@tone440")
      argv.push_back(toneFile(440, 2));
    else if (a == "@mono")
      argv.push_back(toneFile(440, 1));
    else if (a == "@surround")
      argv.push_back(surroundFile());
    else
      argv.push_back(a);
  }
  return argv;
}

// RMS levels of the 20 ms blocks of one channel, dB.
std::vector<double> blockLevels(const std::vector<float>& samples) {
  constexpr std::size_t kBlock = 960;
  std::vector<double> levels;
  for (std::size_t at = 0; at + kBlock <= samples.size(); at += kBlock)
    levels.push_back(rmsDb(std::vector<float>(samples.begin() + at, samples.begin() + at + kBlock)));
  return levels;
}

// The share of the blocks within 1 dB of a level.
double shareAt(const std::vector<double>& blocks, double level) {
  const auto near = std::count_if(blocks.begin(), blocks.end(), [&](double l) { return std::abs(l - level) < 1.0; });
  return static_cast<double>(near) / static_cast<double>(blocks.size());
}

// A player that replaces its streams leaves short gaps wherever it is heard: the capture
// follows when the tone is at the speakers' steady level in most blocks, and still in the last.
// On a busy machine the player also misses a cycle now and then, which the speakers' own
// recorder hears too: the capture may then miss as many blocks as it did.
void expectFollowed(const CaptureResult& capture, const Recording& reference, const std::string& what) {
  for (int channel = 0; channel < 2; ++channel) {
    const auto steady = blockLevels(reference.channel(channel, 0.2));
    ASSERT_FALSE(steady.empty());
    const double level = *std::max_element(steady.begin(), steady.end());
    const auto blocks = blockLevels(capturedChannel(capture, 2, channel, 48000));
    ASSERT_GT(blocks.size(), 20u) << what;
    const double fraction = shareAt(blocks, level);
    const double speakersFraction = shareAt(steady, level);
    testing::Test::RecordProperty(
        what + ": share of 20 ms blocks at the speakers' level, channel " + std::to_string(channel),
        std::to_string(fraction) + " (the speakers: " + std::to_string(speakersFraction) + ")");
    EXPECT_GT(fraction, std::min(0.75, speakersFraction - 0.1)) << what << ", channel " << channel;
    // The newest stream is heard at the end (in the last 200 ms: a replacement may just begin).
    const double last = *std::max_element(blocks.end() - 10, blocks.end());
    EXPECT_NEAR(last, level, 1.0) << what << ": the capture did not follow the new stream";
  }
}

void expectAsReference(const CaptureResult& capture, const Recording& reference, const PlayerKind& kind,
                       const std::string& what) {
  if (kind.replacesStreams) return expectFollowed(capture, reference, what);
  const auto& frequencies = kind.frequencies;
  for (int channel = 0; channel < 2; ++channel) {
    const auto got = capturedChannel(capture, 2, channel, 48000);
    const auto ref = reference.channel(channel, 0.2);
    ASSERT_GT(got.size(), 9600u) << what;
    for (const double f : frequencies) {
      // Medians of 50 ms blocks: a player that misses a cycle on a busy machine does so
      // wherever it is heard.
      const double expected = medianToneLevelDb(ref, 48000, f), level = medianToneLevelDb(got, 48000, f);
      const std::string where = what + ", channel " + std::to_string(channel) + ", " + std::to_string(int(f)) + " Hz";
      if (expected < -50) {
        EXPECT_LT(level, -50) << where;
        continue;
      }
      testing::Test::RecordProperty(where + ": dB against the speakers", std::to_string(level - expected));
      EXPECT_NEAR(level, expected, 1.0) << where;
    }
  }
}

TEST_P(PlayerKinds, CapturedAtTheSpeakersLevelMutedAndUnmuted) {
  const auto& kind = GetParam();
  Env env;
  if (kind.needsAlsaPlugin) {
    std::string why;
    const std::string home = alsaHome(why);
    if (home.empty()) GTEST_SKIP() << "PipeWire's ALSA plugin is not available: " << why;
    env.emplace_back("HOME", home);
  }
  BackgroundProcess player(argvOf(kind), BackgroundProcess::Options{env, "", ""});
  ASSERT_TRUE(waitUntil(
      [&] {
        std::size_t running = 0;
        for (const auto& node : streamNodesOf(pwDump(), player.pid()))
          running += node["info"].value("state", "") == "running" &&
                     node["info"]["props"].value("media.class", "") == "Stream/Output/Audio";
        return running >= kind.streams;
      },
      std::chrono::milliseconds(5000)))
      << kind.name;
  // A GStreamer pipeline's sinks start together only once all have prerolled.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const auto reference = recordSpeakers(1.0);
  for (int channel = 0; channel < 2; ++channel)
    ASSERT_GT(rmsDb(reference.channel(channel, 0.2)), -40) << kind.name << ": the speakers do not hear it";

  CaptureRequest request;
  request.args = {"--capture-app", "--pid", std::to_string(player.pid())};
  const auto unmuted = runCapture(request);
  ASSERT_TRUE(unmuted.stopped) << unmuted.child.err;
  expectAsReference(unmuted, reference, kind, "unmuted");

  request.args.push_back("--mute");
  Recording whileMuted;
  request.whileCapturing = [&](pid_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    whileMuted = recordSpeakers(0.8);
  };
  const auto muted = runCapture(request);
  ASSERT_TRUE(muted.stopped) << muted.child.err;
  expectAsReference(muted, reference, kind, "muted");
  for (int channel = 0; channel < 2; ++channel) {
    const double level = rmsDb(whileMuted.channel(channel, 0.1));
    testing::Test::RecordProperty("speakers while muted, channel " + std::to_string(channel) + " (dB)",
                                  std::to_string(level));
    // A replacing stream may be heard for the moment before it is moved: far below the tone.
    EXPECT_LT(level, kind.replacesStreams ? rmsDb(reference.channel(channel, 0.2)) - 20 : kSilentDb)
        << "the speakers still played it, channel " << channel;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const auto after = recordSpeakers(0.8);
  for (int channel = 0; channel < 2; ++channel)
    EXPECT_NEAR(rmsDb(after.channel(channel, 0.1)), rmsDb(reference.channel(channel, 0.2)), 1.0)
        << "not heard again on the speakers, channel " << channel;
}

INSTANTIATE_TEST_SUITE_P(
    Players, PlayerKinds,
    testing::Values(PlayerKind{"gstreamer_two_pulsesinks",
                               {"gst-launch-1.0", "-q", "audiotestsrc", "freq=440", "volume=0.3", "!",
                                "audio/x-raw,rate=48000,channels=2", "!", "pulsesink", "audiotestsrc", "freq=660",
                                "volume=0.3", "!", "audio/x-raw,rate=48000,channels=2", "!", "pulsesink"},
                               {440, 660}},
                    PlayerKind{"libpulse_replacing_its_stream",
                               {CAT_E2E_TONE_CLIENT, "550", "--replace-every-ms", "700"},
                               {550},
                               false,
                               true},
                    PlayerKind{
                        "aplay_through_pipewire_alsa", {"aplay", "-q", "-D", "cat_pipewire", "@tone440"}, {440}, true},
                    PlayerKind{"surround_5_1", {"pw-play", "@surround"}, {1000, 1500}},
                    PlayerKind{"mono", {"pw-play", "@mono"}, {440}}),
    [](const testing::TestParamInfo<PlayerKind>& info) { return std::string(info.param.name); });

}  // namespace
