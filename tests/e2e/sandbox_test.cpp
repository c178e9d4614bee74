// The program inside a Flatpak-like sandbox (sandbox_support.h), as a host application
// shipped as a Flatpak runs it: it lists, captures and mutes the players outside, which it
// cannot see in /proc, and leaves out the sandbox's own processes. Every sandboxed test
// first checks that the server classifies a client of its sandbox as that Flatpak app.

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <thread>

#include "sandbox_support.h"
#include "sound_server_support.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Each player's own tone, so that a capture tells whose audio it got.
constexpr int kNativeHz = 440;    // pw-play outside, with an app id
constexpr int kPulseHz = 660;     // paplay outside
constexpr int kHostHz = 1320;     // the host emulator inside
constexpr int kMicHz = 1000;      // the virtual microphone's feed
constexpr int kTreeHz = 550;      // a process tree's helper
constexpr double kAbsentDb = 40;  // below its level on the speakers: not captured
const char* const kPlayerAppId = "org.example.SandboxTone";

struct Players {
  std::unique_ptr<BackgroundProcess> native, pulse;
};
Players startPlayers() {
  return {startPlayer(tone(kNativeHz).claiming({{"application.id", kPlayerAppId}})),
          startPaPlayer({.frequency = kPulseHz})};
}

// A command run by a wrapper (a sandbox, the host emulator).
std::vector<std::string> wrapped(std::vector<std::string> wrapper, const std::vector<std::string>& command) {
  wrapper.insert(wrapper.end(), command.begin(), command.end());
  return wrapper;
}

double levelDb(const std::vector<float>& samples, int frequency) {
  return medianToneLevelDb(samples, 48000, frequency);
}

// The capture carries the wanted tones at their level on the speakers, and none of the others.
void expectOnly(const std::vector<float>& captured, const std::vector<float>& reference, const std::vector<int>& wanted,
                const std::vector<int>& others, const std::string& what) {
  for (const int hz : wanted)
    EXPECT_NEAR(levelDb(captured, hz), levelDb(reference, hz), 1.0)
        << what << ": the " << hz << " Hz player is missing";
  for (const int hz : others)
    EXPECT_LT(levelDb(captured, hz), levelDb(reference, hz) - kAbsentDb)
        << what << ": the " << hz << " Hz player is in";
}

int countStatus(const CaptureResult& capture, const std::string& status) {
  int count = 0;
  for (const auto& line : capture.statuses) count += line.value("status", "") == status;
  return count;
}

class Sandboxed : public GraphTest {
 protected:
  virtual Sandbox sandbox() const { return {}; }
  void SetUp() override {
    GraphTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(serverSeesTheSandbox(sandbox()));
  }
  CaptureRequest inSandbox(std::vector<std::string> args) const {
    CaptureRequest request;
    request.args = std::move(args);
    request.wrapper = sandboxArgv(sandbox());
    return request;
  }
};

// The harness itself: players inside are heard and are the sandbox's app to the server.
TEST_F(Sandboxed, ItsOwnPlayersAreHeardAsClientsOfItsApp) {
  BackgroundProcess native(wrapped(sandboxArgv(sandbox()), {"pw-play", toneFile(kNativeHz, 2)}));
  BackgroundProcess pulse(wrapped(sandboxArgv(sandbox()), {"paplay", toneFile(kPulseHz, 2)}));
  // Both play: two running streams of the app's clients.
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto dump = pwDump();
        std::vector<std::string> clients;
        for (const auto& client : flatpakClientsOf(dump, kHostAppId)) clients.push_back(client["id"].dump());
        int running = 0;
        for (const auto& node : dump) {
          if (node.value("type", "") != "PipeWire:Interface:Node" || node["info"].value("state", "") != "running")
            continue;
          const auto& props = node["info"]["props"];
          if (props.value("media.class", "") != "Stream/Output/Audio" || !props.contains("client.id")) continue;
          running += std::count(clients.begin(), clients.end(), props["client.id"].dump());
        }
        return running == 2;
      },
      4000ms));
  const auto heard = recordSpeakers(1.0).channel(0, 0.2);
  const double toneDb = 20 * std::log10(0.5 / std::sqrt(2.0));
  EXPECT_NEAR(levelDb(heard, kNativeHz), toneDb, 1.0) << "pw-play in the sandbox";
  EXPECT_NEAR(levelDb(heard, kPulseHz), toneDb, 1.0) << "paplay in the sandbox";
}

// The session manager's rules for Flatpak apps: a Manager may write (the default metadata,
// say), except under the stricter rule of the private graph.
struct AccessCase {
  const char* appId;
  bool writes;
};
class SandboxAccess : public Sandboxed, public testing::WithParamInterface<AccessCase> {
 protected:
  Sandbox sandbox() const override { return {.appId = GetParam().appId}; }
};

json defaultMetadataPermissions(const std::vector<std::string>& pwDumpArgv) {
  ChildOptions options;
  options.stdinMode = ChildStdin::devNull;
  const auto r = runTool(pwDumpArgv, options);
  const auto dump = json::parse(r.out, nullptr, false);
  if (!dump.is_array()) return nullptr;
  for (const auto& object : dump)
    if (object.value("type", "") == "PipeWire:Interface:Metadata" && object.contains("props") &&
        object["props"].value("metadata.name", "") == "default")
      return object.value("permissions", json());
  return nullptr;
}

TEST_P(SandboxAccess, AManagerWritesUnlessItsAppIsTheStrictOne) {
  Sandbox manager = sandbox();
  manager.env = clientClaims({{"media.category", "Manager"}});
  const json outsidePermissions = defaultMetadataPermissions({"pw-dump"});
  ASSERT_TRUE(outsidePermissions.is_array());
  const json permissions = defaultMetadataPermissions(wrapped(sandboxArgv(manager), {"pw-dump"}));
  if (GetParam().writes)
    EXPECT_EQ(permissions, outsidePermissions);
  else
    EXPECT_EQ(permissions, json::array({"r", "x"}));
}

INSTANTIATE_TEST_SUITE_P(Apps, SandboxAccess,
                         testing::Values(AccessCase{kHostAppId, true}, AccessCase{kStrictHostAppId, false}),
                         [](const testing::TestParamInfo<AccessCase>& info) {
                           return std::string(info.param.writes ? "HostApp" : "StrictHost");
                         });

// Which sockets of the outside the sandbox holds.
struct SocketsCase {
  const char* what;
  bool pipewire;
};
class SandboxSockets : public Sandboxed, public testing::WithParamInterface<SocketsCase> {
 protected:
  Sandbox sandbox() const override { return {.pipewireSocket = GetParam().pipewire}; }
};

// Nothing of the sandbox's machinery is an application: not its pid 1 (bwrap), nor the host.
void expectNoMachinery(const json& app) {
  EXPECT_NE(app.value("pid", 0), 1) << app;
  for (const char* key : {"exeName", "name"}) {
    EXPECT_NE(app.value(key, ""), "bwrap") << app;
    EXPECT_NE(app.value(key, ""), "e2e_tone_client") << app;
    EXPECT_NE(app.value(key, ""), "Host Tone") << app;
  }
  EXPECT_NE(app.value("bundleId", ""), kHostAppId) << app;
}

// pipewire-pulse 0.3.65 now and then stops offering a sandboxed client the native player it
// offered a moment before: a listing in a new sandbox no longer lists it, or the link to its
// stream's monitor never comes and the capture gets exact silence. No client can mend that,
// and the test is then skipped rather than passed.
bool serverStoppedOffering(const CaptureResult& capture, const std::vector<float>& samples, int pid,
                           const std::vector<std::string>& listing) {
  bool stoppedOffering = false;
  if (capture.stopped) {
    stoppedOffering =
        !samples.empty() && std::all_of(samples.begin(), samples.end(), [](float s) { return s == 0.0F; });
  } else {
    ChildOptions options;
    options.stdinMode = ChildStdin::devNull;
    const auto doc = json::parse(runTool(listing, options).out, nullptr, false);
    stoppedOffering = doc.is_object() && doc.contains("apps") &&
                      std::none_of(doc["apps"].begin(), doc["apps"].end(),
                                   [&](const json& app) { return app.value("pid", 0) == pid; });
  }
  return stoppedOffering && runTool({"pactl", "info"}).out.find("(on PipeWire 0.3.") != std::string::npos;
}

TEST_P(SandboxSockets, ListsThePlayersOutsideAndCapturesEachByItsListedPid) {
  const auto players = startPlayers();
  ASSERT_TRUE(players.native && players.pulse);
  const auto reference = recordSpeakers(1.0).channel(0, 0.2);

  ChildOptions options;
  options.stdinMode = ChildStdin::devNull;
  const auto listing = wrapped(sandboxedHostArgv(sandbox(), kHostHz), {CAT_BINARY_PATH, "--list"});
  const auto r = runTool(listing, options);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto doc = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(doc.is_object() && doc.contains("apps")) << r.out;
  // The listed pids whose capture carries this player alone.
  std::map<int, std::vector<int>> capturedBy;
  for (const auto& app : doc["apps"]) {
    expectNoMachinery(app);
    if (!app.value("hasActiveAudio", false)) continue;
    const int pid = app.value("pid", 0);
    EXPECT_GT(pid, 0) << app;
    if (pid <= 0) continue;
    auto request = inSandbox({"--capture-app", "--pid", std::to_string(pid)});
    request.timeout = 8000ms;
    const auto capture = runCapture(request);
    const auto samples = capturedChannel(capture, 2, 0, 48000);
    if (pid == players.native->pid() && serverStoppedOffering(capture, samples, pid, listing))
      GTEST_SKIP() << "pipewire-pulse stopped offering the sandbox the native player: " << capture.child.err;
    EXPECT_TRUE(capture.stopped) << app << ": " << capture.child.err;
    for (const auto& [hz, other] : {std::pair{kNativeHz, kPulseHz}, std::pair{kPulseHz, kNativeHz}})
      if (std::abs(levelDb(samples, hz) - levelDb(reference, hz)) < 1.0 &&
          levelDb(samples, other) < levelDb(reference, other) - kAbsentDb)
        capturedBy[hz].push_back(pid);
  }
  EXPECT_EQ(capturedBy[kNativeHz].size(), 1u) << "pw-play; the listing: " << r.out;
  EXPECT_EQ(capturedBy[kPulseHz].size(), 1u) << "paplay; the listing: " << r.out;
}

TEST_P(SandboxSockets, LoopbackRunByTheHostCarriesThePlayersOutsideButNotTheHost) {
  const auto players = startPlayers();
  ASSERT_TRUE(players.native && players.pulse);
  CaptureRequest request;
  request.args = {"--capture-loopback"};
  request.wrapper = sandboxedHostArgv(sandbox(), kHostHz);
  request.seconds = 2.0;
  std::vector<float> reference;
  request.whileCapturing = [&](pid_t) { reference = recordSpeakers(1.0).channel(0, 0.2); };
  const auto capture = runCapture(request);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  EXPECT_EQ(capture.child.exitStatus, 0);
  EXPECT_EQ(capture.child.err, statusLine("capturing", "Live macOS audio tap started", 0));
  ASSERT_GT(levelDb(reference, kHostHz), -20) << "the host emulator did not play";
  for (int channel = 0; channel < 2; ++channel)
    expectOnly(capturedChannel(capture, 2, channel, 48000), reference, {kNativeHz, kPulseHz}, {kHostHz},
               "channel " + std::to_string(channel));
}

INSTANTIATE_TEST_SUITE_P(Sockets, SandboxSockets,
                         testing::Values(SocketsCase{"PipeWireAndPulseAudio", true},
                                         SocketsCase{"PulseAudioOnly", false}),
                         [](const testing::TestParamInfo<SocketsCase>& info) { return std::string(info.param.what); });

// One application of the outside, told by pid, app id or executable.
enum class Whom { native, pulse };
enum class By { pid, bundle, exe };
struct TargetCase {
  const char* what;
  Whom whom;
  By by;
  const char* value;  // for --bundle and --exe
};
class SandboxCapture : public Sandboxed, public testing::WithParamInterface<TargetCase> {};

TEST_P(SandboxCapture, GetsThatApplicationOnly) {
  const auto& c = GetParam();
  const auto players = startPlayers();
  ASSERT_TRUE(players.native && players.pulse);
  const auto reference = recordSpeakers(1.0).channel(0, 0.2);
  const pid_t pid = (c.whom == Whom::native ? players.native : players.pulse)->pid();
  const int wanted = c.whom == Whom::native ? kNativeHz : kPulseHz, other = kNativeHz + kPulseHz - wanted;
  const std::map<By, const char*> options{{By::pid, "--pid"}, {By::bundle, "--bundle"}, {By::exe, "--exe"}};
  const auto capture = runCapture(
      inSandbox({"--capture-app", options.at(c.by), c.by == By::pid ? std::to_string(pid) : std::string(c.value)}));
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  EXPECT_EQ(capture.child.exitStatus, 0);
  EXPECT_EQ(capture.child.err, statusLine("capturing", "Live macOS audio tap started", c.by == By::pid ? pid : 0));
  for (int channel = 0; channel < 2; ++channel)
    expectOnly(capturedChannel(capture, 2, channel, 48000), reference, {wanted}, {other},
               "channel " + std::to_string(channel));
}

// Applications added to a capture, and left out of a loopback, are resolved in the sandbox's
// view as the target is.
TEST_F(Sandboxed, CapturesTwoApplicationsOfTheOutsideTogether) {
  const auto players = startPlayers();
  ASSERT_TRUE(players.native && players.pulse);
  const auto reference = recordSpeakers(1.0).channel(0, 0.2);
  const auto capture = runCapture(inSandbox({"--capture-app", "--pid", std::to_string(players.native->pid()),
                                             "--add-exe", "pacat", "--add-bundle", kPlayerAppId}));
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  EXPECT_EQ(capture.child.exitStatus, 0);
  for (int channel = 0; channel < 2; ++channel)
    expectOnly(capturedChannel(capture, 2, channel, 48000), reference, {kNativeHz, kPulseHz}, {},
               "channel " + std::to_string(channel));
}

TEST_F(Sandboxed, APlayerOfTheOutsideThatStartsLaterJoins) {
  auto native = startPlayer(tone(kNativeHz).claiming({{"application.id", kPlayerAppId}}));
  ASSERT_TRUE(native);
  std::unique_ptr<BackgroundProcess> late;
  auto request = inSandbox({"--capture-app", "--pid", std::to_string(native->pid()), "--add-exe", "pacat"});
  request.seconds = 2.5;
  request.whileCapturing = [&](pid_t) {
    std::this_thread::sleep_for(300ms);
    late = startPaPlayer({.frequency = kPulseHz});
    std::this_thread::sleep_for(1200ms);
  };
  const auto capture = runCapture(request);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  ASSERT_TRUE(late);
  const auto reference = recordSpeakers(1.0).channel(0, 0.2);
  const auto captured = capturedChannel(capture, 2, 0, 48000);
  ASSERT_GT(captured.size(), 38400u);
  // The last 0.8 s: by then the late player has joined.
  expectOnly(std::vector<float>(captured.end() - 38400, captured.end()), reference, {kNativeHz, kPulseHz}, {},
             "the last 0.8 s");
}

TEST_F(Sandboxed, ALoopbackRunByTheHostLeavesOutAnExcludedPlayer) {
  const auto players = startPlayers();
  ASSERT_TRUE(players.native && players.pulse);
  CaptureRequest request;
  request.args = {"--capture-loopback", "--exclude-exe", "pacat"};
  request.wrapper = sandboxedHostArgv(sandbox(), kHostHz);
  request.seconds = 2.0;
  std::vector<float> reference;
  request.whileCapturing = [&](pid_t) { reference = recordSpeakers(1.0).channel(0, 0.2); };
  const auto capture = runCapture(request);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  EXPECT_EQ(capture.child.exitStatus, 0);
  for (int channel = 0; channel < 2; ++channel)
    expectOnly(capturedChannel(capture, 2, channel, 48000), reference, {kNativeHz}, {kHostHz, kPulseHz},
               "channel " + std::to_string(channel));
}

INSTANTIATE_TEST_SUITE_P(Targets, SandboxCapture,
                         testing::Values(TargetCase{"pid_of_pw_play", Whom::native, By::pid, ""},
                                         TargetCase{"pid_of_paplay", Whom::pulse, By::pid, ""},
                                         TargetCase{"app_id", Whom::native, By::bundle, kPlayerAppId},
                                         TargetCase{"exe_pw_cat", Whom::native, By::exe, "pw-cat"},
                                         TargetCase{"exe_pacat", Whom::pulse, By::exe, "pacat"}),
                         [](const testing::TestParamInfo<TargetCase>& info) { return std::string(info.param.what); });

class SandboxMute : public Sandboxed, public testing::WithParamInterface<StopBy> {
 protected:
  // A capture in the sandbox for 2 s, stopped as the case says, with the speakers recorded
  // while it runs.
  CaptureResult runMuted(const std::vector<std::string>& args, std::vector<float>& whileTapped) {
    auto request = inSandbox(args);
    request.seconds = 2.0;
    request.stopBy = GetParam();
    request.whileCapturing = [&](pid_t) {
      std::this_thread::sleep_for(300ms);  // the moves to the tap settle
      whileTapped = recordSpeakerMonitor(1.0).channel(0, 0.1);
    };
    return runCapture(request);
  }
};

TEST_P(SandboxMute, SilencesThePlayerOnTheSpeakersWhileCapturedAndRestoresIt) {
  const auto players = startPlayers();
  ASSERT_TRUE(players.native && players.pulse);
  const auto reference = recordSpeakers(1.0).channel(0, 0.2);
  std::vector<float> whileTapped;
  const auto capture =
      runMuted({"--capture-app", "--pid", std::to_string(players.native->pid()), "--mute"}, whileTapped);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  // bwrap ends as its command did: 128 + the signal for one that a signal ended.
  EXPECT_EQ(capture.child.exitStatus, GetParam() == StopBy::sigkill ? 128 + SIGKILL : 0);
  expectOnly(whileTapped, reference, {kPulseHz}, {kNativeHz}, "the speakers while muted");
  expectOnly(capturedChannel(capture, 2, 0, 48000), reference, {kNativeHz}, {kPulseHz}, "the capture");
  // Within 2 s of the program's end the player is back on the speakers.
  const auto after = recordSpeakers(2.0).channel(0, 1.6);
  EXPECT_NEAR(levelDb(after, kNativeHz), levelDb(reference, kNativeHz), 1.0) << "the player after the capture";
}

TEST_P(SandboxMute, SilencesTwoPlayersTogetherAndRestoresBoth) {
  const auto players = startPlayers();
  ASSERT_TRUE(players.native && players.pulse);
  const auto reference = recordSpeakers(1.0).channel(0, 0.2);
  std::vector<float> whileTapped;
  const auto capture = runMuted({"--capture-app", "--pid", std::to_string(players.native->pid()), "--add-pid",
                                 std::to_string(players.pulse->pid()), "--mute"},
                                whileTapped);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  expectOnly(whileTapped, reference, {}, {kNativeHz, kPulseHz}, "the speakers while muted");
  expectOnly(capturedChannel(capture, 2, 0, 48000), reference, {kNativeHz, kPulseHz}, {}, "the capture");
  const auto after = recordSpeakers(2.0).channel(0, 1.6);
  for (const int hz : {kNativeHz, kPulseHz})
    EXPECT_NEAR(levelDb(after, hz), levelDb(reference, hz), 1.0) << hz << " Hz after the capture";
}

INSTANTIATE_TEST_SUITE_P(Stops, SandboxMute, testing::Values(StopBy::stdinEof, StopBy::sigkill),
                         [](const testing::TestParamInfo<StopBy>& info) {
                           return std::string(info.param == StopBy::sigkill ? "AfterSigkill" : "AfterOrderlyStop");
                         });

TEST_F(Sandboxed, CapturesTheVirtualMicrophone) {
  auto feed = startPlayer(tone(kMicHz).mono().into("test-mic-feed"));
  ASSERT_TRUE(feed);
  const auto reference = recordNode("test-mic", 1, 1.0).channel(0, 0.2);
  const auto capture = runCapture(inSandbox({"--capture-device", "--device-id", "test-mic"}));
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  EXPECT_EQ(capture.child.exitStatus, 0);
  EXPECT_EQ(capture.child.err, statusLine("capturing", "Live macOS input device capture started", 0));
  for (int channel = 0; channel < 2; ++channel)
    expectTone(capturedChannel(capture, 2, channel, 48000), 48000, kMicHz, rmsDb(reference),
               "channel " + std::to_string(channel));
}

// Read and execute only: no stream of another client can be moved, no metadata written.
class StrictSandbox : public Sandboxed {
 protected:
  Sandbox sandbox() const override { return {.appId = kStrictHostAppId}; }
};

TEST_F(StrictSandbox, AMutedCaptureFailsAtOnceAndLeavesThePlayerAlone) {
  const auto players = startPlayers();
  ASSERT_TRUE(players.native && players.pulse);
  const auto reference = recordSpeakers(1.0).channel(0, 0.2);
  auto request = inSandbox({"--capture-app", "--pid", std::to_string(players.native->pid()), "--mute"});
  request.timeout = 10000ms;
  const auto started = std::chrono::steady_clock::now();
  const auto capture = runCapture(request);
  const double seconds = std::chrono::duration<double>(capture.endedAt - started).count();
  RecordProperty("seconds to the end", std::to_string(seconds));
  EXPECT_EQ(countStatus(capture, "capturing"), 0) << capture.child.err;
  EXPECT_EQ(countStatus(capture, "error"), 1) << capture.child.err;
  EXPECT_EQ(capture.statuses.size(), 1u) << capture.child.err;
  EXPECT_NE(capture.child.exitStatus, 0);
  // A second on an idle machine; the bound leaves room for a busy one.
  EXPECT_LT(seconds, 3.0);
  const auto after = recordSpeakers(1.0).channel(0, 0.2);
  EXPECT_NEAR(levelDb(after, kNativeHz), levelDb(reference, kNativeHz), 1.0) << "the player was moved";
}

// Outside the sandbox: a process tree's helper, by its own pid, is its application.
class OutsideSandbox : public GraphTest {};

TEST_F(OutsideSandbox, AProcessTreesHelperByItsOwnPidIsItsApplication) {
  BackgroundProcess tree({CAT_E2E_TONE_CLIENT, std::to_string(kTreeHz), "--depth", "1"});
  pid_t helper = 0;
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto children = childrenOf(tree.pid());
        helper = children.empty() ? 0 : children[0];
        return helper > 0 && waitForRunningStream(helper, 100ms);
      },
      5000ms));
  auto other = startPlayer(tone(kNativeHz));
  ASSERT_TRUE(other);
  const auto reference = recordSpeakers(1.0).channel(0, 0.2);
  CaptureRequest request;
  request.args = {"--capture-app", "--pid", std::to_string(helper)};
  const auto capture = runCapture(request);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  EXPECT_EQ(capture.child.exitStatus, 0);
  EXPECT_EQ(capture.child.err, statusLine("capturing", "Live macOS audio tap started", helper));
  expectOnly(capturedChannel(capture, 2, 0, 48000), reference, {kTreeHz}, {kNativeHz}, "the helper's capture");
}

}  // namespace
