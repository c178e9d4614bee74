// Kinds of application a Linux desktop plays from, beyond a plain player: JACK applications
// (pipewire-jack), applications that play from a helper child of the same executable, and
// PulseAudio-protocol clients that claim another process's pid.

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e_support.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr double kSilentDb = -70;
// jack_simple_client plays a sine of 200 samples a period on the left and one three times as
// fast on the right, into the first two physical playback ports. Where the speakers' ports
// are not physical (PipeWire 1.4's null sink), a client of our own plays the same into them.
constexpr double kJackLeftHz = 240, kJackRightHz = 720;

json listing() {
  ChildOptions options;
  options.stdinMode = ChildStdin::devNull;
  const auto r = runProgram({"--list"}, options);
  EXPECT_EQ(r.exitStatus, 0);
  auto doc = json::parse(r.out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << r.out;
  return doc.is_discarded() ? json::object() : doc;
}

std::vector<json> appsWithPid(const json& doc, pid_t pid) {
  std::vector<json> apps;
  if (doc.contains("apps"))
    for (const auto& app : doc["apps"])
      if (app["pid"] == pid) apps.push_back(app);
  return apps;
}

const json& propsOf(const json& object) {
  static const json none = json::object();
  if (!object.is_object() || !object.contains("info") || !object["info"].is_object()) return none;
  const auto& info = object["info"];
  return info.contains("props") && info["props"].is_object() ? info["props"] : none;
}

std::string stateOf(const json& object) {
  return propsOf(object).empty() ? "" : object["info"].value("state", std::string());
}

// The JACK node of a pw-jack client, once it runs and its ports are linked.
bool waitForJackClient(pid_t pid) {
  return waitUntil(
      [&] {
        const json dump = pwDump();
        std::vector<int> clients;
        for (const auto& o : dump)
          if (o.value("type", "") == "PipeWire:Interface:Client" && propsOf(o).value("pipewire.sec.pid", -1) == pid)
            clients.push_back(o.value("id", -1));
        for (const auto& o : dump) {
          if (o.value("type", "") != "PipeWire:Interface:Node") continue;
          const auto& props = propsOf(o);
          if (props.value("client.api", "") != "jack" || stateOf(o) != "running") continue;
          if (std::find(clients.begin(), clients.end(), props.value("client.id", -1)) == clients.end()) continue;
          return linksTouching(dump, {o.value("id", -1)}).size() >= 2;
        }
        return false;
      },
      std::chrono::milliseconds(5000));
}

std::string jackClientPath() {
  for (const auto& o : pwDump())
    if (o.value("type", "") == "PipeWire:Interface:Port" && propsOf(o).value("port.physical", false)) {
      return "jack_simple_client";
    }
  return CAT_E2E_JACK_TONE_CLIENT;
}

std::string jackClientName() { return fs::path(jackClientPath()).filename().string(); }

std::unique_ptr<BackgroundProcess> startJackClient() {
  std::vector<std::string> argv{"pw-jack", jackClientPath()};
  if (argv[1] != "jack_simple_client") argv.push_back("Test Speakers:playback_");
  auto client = std::make_unique<BackgroundProcess>(argv);
  if (!waitForJackClient(client->pid())) return nullptr;
  return client;
}

// Each tone of the reference is in the capture at its level, channel by channel; a tone the
// reference does not have in a channel is not there either. Levels are the median over 50 ms
// blocks: a JACK client without real-time rights misses cycles on a busy machine, wherever it
// is heard, and such a dropout is not the capture's.
void expectTonesAsReference(const std::vector<std::vector<float>>& captured, const Recording& reference,
                            const std::vector<double>& frequencies, const std::string& what) {
  for (int channel = 0; channel < 2; ++channel) {
    const auto ref = reference.channel(channel, 0.2);
    ASSERT_GT(captured[channel].size(), 9600u) << what;
    for (const double frequency : frequencies) {
      const double expected = medianToneLevelDb(ref, 48000, frequency);
      const auto blocks = blockToneLevelsDb(captured[channel], 48000, frequency);
      const double got = medianToneLevelDb(captured[channel], 48000, frequency);
      const std::string where =
          what + ", channel " + std::to_string(channel) + ", " + std::to_string(frequency) + " Hz";
      if (expected < -50) {
        EXPECT_LT(got, -50) << where;
        continue;
      }
      const auto atLevel =
          std::count_if(blocks.begin(), blocks.end(), [&](double l) { return std::abs(l - expected) < 1.0; });
      const double share = static_cast<double>(atLevel) / static_cast<double>(blocks.size());
      testing::Test::RecordProperty(where + ": dB against the speakers", std::to_string(got - expected));
      testing::Test::RecordProperty(where + ": share of 50 ms blocks within 1 dB", std::to_string(share));
      EXPECT_NEAR(got, expected, 1.0) << where;
      EXPECT_GT(share, 0.75) << where;
    }
  }
}

std::vector<std::vector<float>> stereoOf(const CaptureResult& capture) {
  return {capturedChannel(capture, 2, 0, 48000), capturedChannel(capture, 2, 1, 48000)};
}

double loudestDb(const Recording& recording, const std::vector<double>& frequencies) {
  double loudest = -200;
  for (int channel = 0; channel < 2; ++channel)
    for (const double f : frequencies)
      loudest = std::max(loudest, toneLevelDb(recording.channel(channel, 0.1), 48000, f));
  return loudest;
}

// --mute by the given arguments: silent on the speakers while captured, heard by the capture,
// heard on the speakers again once the program has gone, by EOF or by SIGKILL.
void expectMutedAndRestored(const std::vector<std::string>& args, const std::vector<double>& frequencies, StopBy stopBy,
                            const std::string& what) {
  const auto before = recordSpeakers(1.0);
  Recording whileTapped;
  CaptureRequest request;
  request.args = args;
  request.args.push_back("--mute");
  request.seconds = 1.5;
  request.stopBy = stopBy;
  request.whileCapturing = [&](pid_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    whileTapped = recordSpeakers(0.8);
  };
  const auto capture = runCapture(request);
  ASSERT_TRUE(capture.stopped) << what << ": " << capture.child.err;
  EXPECT_LT(rmsDb(whileTapped.channel(0, 0.1)), kSilentDb) << what << ": the speakers still played it";
  EXPECT_LT(rmsDb(whileTapped.channel(1, 0.1)), kSilentDb) << what;
  expectTonesAsReference(stereoOf(capture), before, frequencies, what + ", muted capture");
  // Back on the speakers within a second of the program's end.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const auto after = recordSpeakers(0.8);
  for (int channel = 0; channel < 2; ++channel)
    EXPECT_NEAR(rmsDb(after.channel(channel, 0.1)), rmsDb(before.channel(channel, 0.2)), 1.0)
        << what << ": not heard again on the speakers, channel " << channel;
  testing::Test::RecordProperty(what + ": loudest tone on the speakers while muted (dB)",
                                std::to_string(loudestDb(whileTapped, frequencies)));
}

class JackClient : public GraphTest {};

TEST_F(JackClient, ListedWithItsFullNameAndActiveAudio) {
  auto jack = startJackClient();
  ASSERT_TRUE(jack) << "pw-jack " << jackClientName() << " did not start";
  const auto apps = appsWithPid(listing(), jack->pid());
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0]["name"], jackClientName());
  EXPECT_EQ(apps[0]["exeName"], jackClientName());
  EXPECT_EQ(apps[0]["hasActiveAudio"], true);
  EXPECT_EQ(apps[0]["hasAudioSession"], true);
}

TEST_F(JackClient, CapturedByPidAndByExecutableAtTheSpeakersLevel) {
  auto jack = startJackClient();
  ASSERT_TRUE(jack);
  const auto reference = recordSpeakers(1.0);
  for (const auto& args : {std::vector<std::string>{"--capture-app", "--pid", std::to_string(jack->pid())},
                           std::vector<std::string>{"--capture-app", "--exe", jackClientName()}}) {
    CaptureRequest request;
    request.args = args;
    request.seconds = 2.0;
    const auto capture = runCapture(request);
    ASSERT_TRUE(capture.stopped) << capture.child.err;
    // On a busy machine the graph takes a moment to bring a JACK node under a second driver.
    expectTonesAsReference({capturedChannel(capture, 2, 0, 48000, 0.8), capturedChannel(capture, 2, 1, 48000, 0.8)},
                           reference, {kJackLeftHz, kJackRightHz}, args[1]);
  }
}

TEST_F(JackClient, MutedWhileCapturedAndBackOnTheSpeakersAfterEofAndAfterSigkill) {
  auto jack = startJackClient();
  ASSERT_TRUE(jack);
  const std::vector<std::string> args{"--capture-app", "--pid", std::to_string(jack->pid())};
  expectMutedAndRestored(args, {kJackLeftHz, kJackRightHz}, StopBy::stdinEof, "after EOF");
  expectMutedAndRestored(args, {kJackLeftHz, kJackRightHz}, StopBy::sigkill, "after SIGKILL");
}

// The e2e tone client plays from a helper two levels below its main process, all three
// running the same executable.
std::unique_ptr<BackgroundProcess> startTree(double frequency) {
  auto tree = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{CAT_E2E_TONE_CLIENT, std::to_string(static_cast<int>(frequency)), "--depth", "2"});
  const bool playing = waitUntil(
      [&] {
        for (const auto& o : pwDump()) {
          if (o.value("type", "") == "PipeWire:Interface:Node" &&
              propsOf(o).value("application.name", "") == "Tree Tone" && stateOf(o) == "running")
            return true;
        }
        return false;
      },
      std::chrono::milliseconds(5000));
  return playing ? std::move(tree) : nullptr;
}

class ProcessTree : public GraphTest {};

TEST_F(ProcessTree, AHelperOfTheSameExecutableIsListedCapturedAndMutedAsItsMainProcess) {
  auto tree = startTree(550);
  ASSERT_TRUE(tree);
  const pid_t main = tree->pid();
  const auto helpers = childrenOf(main);
  ASSERT_EQ(helpers.size(), 1u);
  const auto players = childrenOf(helpers[0]);
  ASSERT_EQ(players.size(), 1u);

  const json doc = listing();
  const auto apps = appsWithPid(doc, main);
  ASSERT_EQ(apps.size(), 1u) << doc["apps"];
  EXPECT_EQ(apps[0]["hasActiveAudio"], true);
  EXPECT_EQ(apps[0]["name"], "Tree Tone");  // what its audio client declares
  EXPECT_TRUE(appsWithPid(doc, helpers[0]).empty());
  EXPECT_TRUE(appsWithPid(doc, players[0]).empty()) << "the helper that plays is listed on its own";

  const auto reference = recordSpeakers(1.0);
  CaptureRequest request;
  request.args = {"--capture-app", "--pid", std::to_string(main)};
  const auto capture = runCapture(request);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  EXPECT_EQ(capture.child.err, statusLine("capturing", "Live macOS audio tap started", main));
  expectTonesAsReference(stereoOf(capture), reference, {550}, "by the main process's pid");
  expectMutedAndRestored(request.args, {550}, StopBy::stdinEof, "muted by the main process's pid");
}

// An application that plays from a helper (a browser) and a JACK client in one capture, each
// at the speakers' level, and both muted and given back after EOF and after SIGKILL.
TEST_F(ProcessTree, AHelpersApplicationAndAJackClientInOneCapture) {
  auto tree = startTree(550);
  ASSERT_TRUE(tree);
  auto jack = startJackClient();
  ASSERT_TRUE(jack);
  const auto reference = recordSpeakers(1.0);
  const std::vector<std::string> args{"--capture-app", "--pid", std::to_string(tree->pid()), "--add-exe",
                                      jackClientName()};
  CaptureRequest request;
  request.args = args;
  request.seconds = 2.0;
  const auto capture = runCapture(request);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  EXPECT_EQ(capture.child.err, statusLine("capturing", "Live macOS audio tap started", tree->pid()));
  // On a busy machine the graph takes a moment to bring a JACK node under a second driver.
  expectTonesAsReference({capturedChannel(capture, 2, 0, 48000, 0.8), capturedChannel(capture, 2, 1, 48000, 0.8)},
                         reference, {550, kJackLeftHz, kJackRightHz}, "together");
  expectMutedAndRestored(args, {550, kJackLeftHz, kJackRightHz}, StopBy::stdinEof, "muted, after EOF");
  expectMutedAndRestored(args, {550, kJackLeftHz, kJackRightHz}, StopBy::sigkill, "muted, after SIGKILL");
}

TEST_F(ProcessTree, AShellThatStartsAPlayerIsNotThePlayer) {
  const std::string file = toneFile(440, 2);
  BackgroundProcess shell({"sh", "-c", "pw-play " + file + "; :"});
  pid_t player = 0;
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto children = childrenOf(shell.pid());
        player = children.empty() ? 0 : children[0];
        return player != 0 && !streamNodesOf(pwDump(), player).empty();
      },
      std::chrono::milliseconds(4000)));
  // The shell's end would leave its player playing.
  struct EndPlayer {
    pid_t& pid;
    ~EndPlayer() {
      if (pid > 0) kill(pid, SIGTERM);
    }
  } endPlayer{player};
  ASSERT_TRUE(waitForRunningStream(player));
  const json doc = listing();
  const auto listed = appsWithPid(doc, player);
  ASSERT_EQ(listed.size(), 1u) << doc["apps"];
  EXPECT_EQ(listed[0]["name"], "pw-play");
  EXPECT_EQ(listed[0]["hasActiveAudio"], true);
  EXPECT_TRUE(appsWithPid(doc, shell.pid()).empty());
}

// A pid nothing runs under.
pid_t unusedPid() {
  for (pid_t pid = 3999999; pid > 3000000; --pid)
    if (!fs::exists("/proc/" + std::to_string(pid))) return pid;
  return 0;
}

class PidClaim : public GraphTest {};

TEST_F(PidClaim, ListingAndCaptureAgreeOnWhoseStreamItIs) {
  const std::string file = toneFile(880, 2);
  BackgroundProcess other({"sleep", "30"});
  struct Case {
    const char* what;
    pid_t claimed;
    bool believed;
    std::vector<std::string> argv;
    Env env;
  };
  const pid_t missing = unusedPid();
  ASSERT_NE(missing, 0);
  const Case cases[] = {
      {"a live process of ours, through PULSE_PROP",
       other.pid(),
       true,
       {"paplay", file},
       Env{{"PULSE_PROP", "application.process.id=" + std::to_string(other.pid())}}},
      {"no such process, through --property",
       missing,
       false,
       {"paplay", "--property=application.process.id=" + std::to_string(missing), file},
       {}},
  };
  for (const auto& c : cases) {
    BackgroundProcess player(c.argv, BackgroundProcess::Options{c.env, "", ""});
    ASSERT_TRUE(waitForRunningStream(c.claimed)) << c.what;
    const json doc = listing();
    const auto listed = appsWithPid(doc, c.claimed);
    EXPECT_TRUE(appsWithPid(doc, player.pid()).empty()) << c.what << ": listed under paplay's own pid";

    CaptureRequest request;
    request.args = {"--capture-app", "--pid", std::to_string(c.claimed)};
    request.timeout = std::chrono::milliseconds(c.believed ? 15000 : 2500);
    const auto capture = runCapture(request);
    if (c.believed) {
      ASSERT_EQ(listed.size(), 1u) << c.what << doc["apps"];
      EXPECT_EQ(listed[0]["hasActiveAudio"], true) << c.what;
      ASSERT_TRUE(capture.stopped) << c.what << ": " << capture.child.err;
      EXPECT_NEAR(toneLevelDb(capturedChannel(capture, 2, 0, 48000), 48000, 880), 20 * std::log10(0.5 / std::sqrt(2.0)),
                  1.0)
          << c.what;
    } else {
      EXPECT_TRUE(listed.empty()) << c.what << doc["apps"];
      EXPECT_FALSE(capture.stopped) << c.what << ": captured a stream the listing does not show";
      ASSERT_FALSE(capture.statuses.empty()) << c.what;
      EXPECT_EQ(capture.statuses[0].value("status", ""), "waiting") << c.what;
    }
  }
}

}  // namespace
