// What the user set stays as they set it: a muted capture moves the tapped player and moves
// it back, and after any stop the player plays where the user sent it, at their volume, and
// the session manager remembers what it remembered before, nothing of the capture's.
// The user's moves are made as a volume control makes them, through the PulseAudio protocol.
// On PipeWire the private graph's WirePlumber keeps its state as on a desktop; on PulseAudio a
// server of the test's own runs the distribution's default.pa, with its stream and device
// memory.

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "sound_server_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A second output the user can choose, made as a user's tool makes one; unloaded when the
// value goes.
class SecondSink {
 public:
  SecondSink() {
    waitUntil([] { return hasSink("test-headphones"); }, 3000ms);
  }
  bool loaded() const { return module_.loaded() && hasSink("test-headphones"); }

 private:
  static bool hasSink(const std::string& name) {
    for (const auto& sink : pactlList("sinks"))
      if (sink.value("name", "") == name) return true;
    return false;
  }
  PactlModule module_{"module-null-sink",
                      {"sink_name=test-headphones", "sink_properties=device.description=Test-Headphones"}};
};

// The sink the player's stream plays on, "" when it has none.
std::string sinkOf(pid_t pid) {
  const auto inputs = sinkInputsOf(pid);
  return inputs.empty() ? "" : sinkName(inputs[0].value("sink", -1LL));
}
bool playsOn(pid_t pid, const std::string& sink, std::chrono::milliseconds within) {
  return waitUntil([&] { return sinkOf(pid) == sink; }, within);
}
// The player's volume as the server tells it (every channel's value).
std::string volumeOf(pid_t pid) {
  const auto inputs = sinkInputsOf(pid);
  return inputs.empty() ? "" : inputs[0]["volume"].dump();
}

// WirePlumber's saved state: every file of its state folder, each line key=value of each
// group, with JSON values parsed (WirePlumber 0.5 writes their members in any order).
using SavedState = std::map<std::string, std::map<std::string, nlohmann::json>>;
SavedState wireplumberState() {
  SavedState state;
  const char* home = std::getenv("XDG_STATE_HOME");
  if (!home) return state;
  const fs::path folder = fs::path(home) / "wireplumber";
  if (!fs::is_directory(folder)) return state;
  for (const auto& file : fs::directory_iterator(folder)) {
    std::ifstream in(file.path());
    std::string line, group;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      if (line.front() == '[') {
        group = line;
        continue;
      }
      const auto equals = line.find('=');
      if (equals == std::string::npos) continue;
      const std::string value = line.substr(equals + 1);
      auto parsed = nlohmann::json::parse(value, nullptr, false);
      state[file.path().filename().string() + " " + group][line.substr(0, equals)] =
          parsed.is_discarded() ? nlohmann::json(value) : parsed;
    }
  }
  return state;
}
// PulseAudio's memory: every entry of its databases (stream, device and card memory), as
// tdbdump prints them.
SavedState pulseState() {
  SavedState state;
  const char* folder = std::getenv("CAT_PULSE_DIR");
  if (!folder) return state;
  for (const auto& file : fs::directory_iterator(fs::path(folder) / "state")) {
    if (file.path().extension() != ".tdb") continue;
    ChildOptions options;
    options.stdinMode = ChildStdin::devNull;
    std::istringstream dump(runTool({"tdbdump", file.path().string()}, options).out);
    // The file names begin with the machine's id.
    const std::string name = file.path().filename().string();
    const std::string database = name.substr(name.find('-') + 1);
    std::string line, key;
    while (std::getline(dump, line)) {
      const auto equals = line.find(" = ");
      if (equals == std::string::npos) continue;
      if (line.rfind("key(", 0) == 0) key = line.substr(equals + 3);
      if (line.rfind("data(", 0) == 0) state[database][key] = line.substr(equals + 3);
    }
  }
  return state;
}

std::string describe(const SavedState& state) {
  std::ostringstream text;
  for (const auto& [group, entries] : state)
    for (const auto& [key, value] : entries) text << group << " " << key << "=" << value.dump() << "\n";
  return text.str();
}
// Roles of these tests' own, so that what the session manager remembers of them (the user's
// volume and route, which these tests set) reaches no other test's players.
constexpr const char* kMovedRole = "cat-test-moved";

// The session manager writes its state a second after a change.
constexpr auto kStateSettles = 1600ms;

CaptureRequest mutedCaptureOf(pid_t pid, StopBy stopBy);

class UserSettings : public testing::TestWithParam<std::tuple<Server, StopBy>> {
 protected:
  void SetUp() override {
    if (server() == Server::pipewire) return setUpServer(Server::pipewire);
    envFile_ = scratchFolder() + "/distribution-pulse.env";
    ChildOptions options;
    options.stdinMode = ChildStdin::devNull;
    options.timeout = 30000ms;
    ASSERT_EQ(runTool({"bash", CAT_E2E_PULSE_START, "--distribution-config", envFile_}, options).exitStatus, 0);
    ASSERT_TRUE(loadEnvironmentFile(envFile_));
    // The server's device memory keeps every sink name it has seen, the tap sinks' too: a
    // few names, used again by every capture, which these first ones bring in.
    auto warmUp = startPaPlayer({.properties = {{"media.role", "cat-test-warm-up"}}});
    ASSERT_TRUE(warmUp);
    CaptureRequest unmuted = mutedCaptureOf(warmUp->pid(), StopBy::stdinEof);
    unmuted.args.pop_back();
    ASSERT_TRUE(runCapture(unmuted).stopped);
    ASSERT_TRUE(runCapture(mutedCaptureOf(warmUp->pid(), StopBy::stdinEof)).stopped);
  }
  void TearDown() override {
    pactl({"set-default-sink", "test-speakers"});
    expectNoTapLeft();
    if (envFile_.empty()) return;
    ChildOptions options;
    options.stdinMode = ChildStdin::devNull;
    runTool({"bash", CAT_E2E_PULSE_STOP, envFile_}, options);
  }
  Server server() const { return std::get<0>(GetParam()); }
  StopBy stopBy() const { return std::get<1>(GetParam()); }
  SavedState savedState() const { return server() == Server::pipewire ? wireplumberState() : pulseState(); }

 private:
  std::string envFile_;
};

CaptureRequest mutedCaptureOf(pid_t pid, StopBy stopBy) {
  CaptureRequest request;
  request.args = {"--capture-app", "--pid", std::to_string(pid), "--mute"};
  request.seconds = 1.5;
  request.stopBy = stopBy;
  return request;
}

void expectStopped(const CaptureResult& capture, StopBy stopBy) {
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  if (stopBy == StopBy::sigkill)
    EXPECT_EQ(capture.child.termSignal, SIGKILL);
  else
    EXPECT_EQ(capture.child.exitStatus, 0);
  EXPECT_FALSE(floatsOf(capture.pcm).empty());
}

TEST_P(UserSettings, AMovedPlayerGoesBackWhereTheUserSentItAndNothingIsRemembered) {
  SecondSink headphones;
  ASSERT_TRUE(headphones.loaded());
  auto player = startPaPlayer({.properties = {{"media.role", kMovedRole}}});
  ASSERT_TRUE(player);
  const auto inputs = sinkInputsOf(player->pid());
  ASSERT_FALSE(inputs.empty());
  const std::string input = std::to_string(inputs[0].value("index", -1LL));
  ASSERT_TRUE(pactl({"move-sink-input", input, "test-headphones"}));
  ASSERT_TRUE(pactl({"set-sink-input-volume", input, "70%"}));
  ASSERT_TRUE(playsOn(player->pid(), "test-headphones", 2000ms));
  std::this_thread::sleep_for(kStateSettles);
  const SavedState before = savedState();
  ASSERT_NE(describe(before).find("test-headphones"), std::string::npos)
      << "the session manager did not remember the user's move:\n"
      << describe(before);
  const std::string volume = volumeOf(player->pid());

  const auto capture = runCapture(mutedCaptureOf(player->pid(), stopBy()));
  expectStopped(capture, stopBy());

  EXPECT_TRUE(playsOn(player->pid(), "test-headphones", 2000ms)) << "plays on " << sinkOf(player->pid());
  EXPECT_EQ(volumeOf(player->pid()), volume);
  std::this_thread::sleep_for(kStateSettles);
  const SavedState after = savedState();
  EXPECT_EQ(after, before) << "before:\n" << describe(before) << "after:\n" << describe(after);

  // A new stream of the same kind goes where the user sent the last one.
  player.reset();
  auto next = startPaPlayer({.properties = {{"media.role", kMovedRole}}});
  ASSERT_TRUE(next);
  EXPECT_TRUE(playsOn(next->pid(), "test-headphones", 2000ms)) << "plays on " << sinkOf(next->pid());
  const auto nextInputs = sinkInputsOf(next->pid());
  if (!nextInputs.empty()) pactl({"set-sink-input-volume", std::to_string(nextInputs[0].value("index", -1LL)), "100%"});
}

TEST_P(UserSettings, APlayerOnTheDefaultOutputStillFollowsTheDefault) {
  SecondSink headphones;
  ASSERT_TRUE(headphones.loaded());
  auto player = startPaPlayer({.properties = {{"media.role", "cat-test-on-the-default"}}});
  ASSERT_TRUE(player);
  ASSERT_TRUE(playsOn(player->pid(), "test-speakers", 2000ms));
  std::this_thread::sleep_for(kStateSettles);
  const SavedState before = savedState();

  const auto capture = runCapture(mutedCaptureOf(player->pid(), stopBy()));
  expectStopped(capture, stopBy());
  EXPECT_TRUE(playsOn(player->pid(), "test-speakers", 2000ms)) << "plays on " << sinkOf(player->pid());
  std::this_thread::sleep_for(kStateSettles);
  const SavedState after = savedState();
  EXPECT_EQ(after, before) << "before:\n" << describe(before) << "after:\n" << describe(after);

  ASSERT_TRUE(pactl({"set-default-sink", "test-headphones"}));
  EXPECT_TRUE(playsOn(player->pid(), "test-headphones", 3000ms))
      << "it no longer follows the default: plays on " << sinkOf(player->pid());
}

TEST_P(UserSettings, APlayerTheUserMovesWhileTappedEndsWhereTheyMovedIt) {
  SecondSink headphones;
  ASSERT_TRUE(headphones.loaded());
  auto player = startPaPlayer({.properties = {{"media.role", "cat-test-moved-while-tapped"}}});
  ASSERT_TRUE(player);
  auto request = mutedCaptureOf(player->pid(), stopBy());
  request.seconds = 2.5;
  request.whileCapturing = [&](pid_t) {
    std::this_thread::sleep_for(300ms);
    const auto inputs = sinkInputsOf(player->pid());
    if (!inputs.empty()) pactl({"move-sink-input", std::to_string(inputs[0].value("index", -1LL)), "test-headphones"});
    std::this_thread::sleep_for(500ms);
  };
  const auto capture = runCapture(request);
  expectStopped(capture, stopBy());
  // Still tapped after the move: the capture heard the player to its end.
  const auto captured = capturedChannel(capture, 2, 0, 48000);
  ASSERT_GT(captured.size(), 48000u);
  EXPECT_GT(rmsDb(std::vector<float>(captured.end() - 24000, captured.end())), -20);
  EXPECT_TRUE(playsOn(player->pid(), "test-headphones", 2000ms)) << "plays on " << sinkOf(player->pid());
}

// Every kind of capture: the session manager's memory holds nothing of it afterwards.
TEST_P(UserSettings, NoCaptureIsRemembered) {
  auto player = startPaPlayer({.properties = {{"media.role", "cat-test-remembered"}}});
  ASSERT_TRUE(player);
  std::this_thread::sleep_for(kStateSettles);
  const SavedState before = savedState();
  const std::string pid = std::to_string(player->pid());
  for (const auto& args : std::vector<std::vector<std::string>>{{"--capture-app", "--pid", pid},
                                                                {"--capture-app", "--pid", pid, "--mute"},
                                                                {"--capture-loopback"},
                                                                {"--capture-device", "--device-id", "default"}}) {
    CaptureRequest request;
    request.args = args;
    request.seconds = 0.5;
    request.stopBy = stopBy();
    expectStopped(runCapture(request), stopBy());
  }
  std::this_thread::sleep_for(kStateSettles);
  const SavedState after = savedState();
  EXPECT_EQ(after, before) << "before:\n" << describe(before) << "after:\n" << describe(after);
  // Of the captures' own, at most the few tap sink names of the server's device memory.
  const std::string text = describe(after);
  for (const char* own : {"corvanelle-audio-tap", "CorvanellePRO", "com.corvanelle.pro.tap\""})
    EXPECT_EQ(text.find(own), std::string::npos) << own << " in\n" << text;
}

INSTANTIATE_TEST_SUITE_P(Stops, UserSettings,
                         testing::Combine(testing::Values(Server::pipewire, Server::pulseaudio),
                                          testing::Values(StopBy::stdinEof, StopBy::sigterm, StopBy::sigkill)),
                         [](const testing::TestParamInfo<std::tuple<Server, StopBy>>& info) {
                           const StopBy stop = std::get<1>(info.param);
                           return serverName(std::get<0>(info.param)) + "_" +
                                  (stop == StopBy::stdinEof  ? "eof"
                                   : stop == StopBy::sigterm ? "sigterm"
                                                             : "sigkill");
                         });

}  // namespace
