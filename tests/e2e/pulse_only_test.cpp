// PulseAudio only: an unmuted application capture leaves a stream where it plays when its
// sink holds little ahead, and moves it otherwise, hearing it from the start either way, and
// keeps its time through a pause of the stream's sink; a
// tap whose run died with its guardian stays in the server (modules belong to the server),
// until the next capture sweeps it away and the stream it held is heard again; a capture whose
// server dies ends at once with the loss told, neither hanging nor spinning; a device capture
// whose source is removed ends with the device gone; and a loopback capture after a muted one
// carries the player, however the muted one ended.

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "sound_server_support.h"

namespace {

using namespace std::chrono_literals;

// What the player's sink holds rendered ahead of it, in ms (-1: no stream).
double sinkAheadMs(pid_t player) {
  const auto inputs = sinkInputsOf(player);
  return inputs.empty() ? -1 : inputs[0].value("sink_latency_usec", -1.0) / 1000;
}

// The player's sink comes to hold little ahead (the program then records it on its monitor).
testing::AssertionResult sinkSettles(pid_t player) {
  if (waitUntil([&] { return sinkAheadMs(player) >= 0 && sinkAheadMs(player) < 20; }, std::chrono::milliseconds(4000)))
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << "the sink kept " << sinkAheadMs(player) << " ms ahead";
}

struct AheadCase {
  const char* what;
  bool sinkJustWoke;  // the speakers were suspended: a new stream is rendered far ahead
  bool moved;
};

class PulseUnmutedRoute : public testing::TestWithParam<AheadCase> {
 protected:
  void SetUp() override { setUpServer(Server::pulseaudio); }
  void TearDown() override { expectNoTapLeft(); }
};

TEST_P(PulseUnmutedRoute, MovesOnlyAStreamWhoseSinkHoldsMuchAheadAndHearsItFromTheStart) {
  const double toneDb = 20 * std::log10(0.5 / std::sqrt(2.0));
  if (GetParam().sinkJustWoke) {
    ASSERT_EQ(runTool({"pactl", "suspend-sink", "test-speakers", "1"}).exitStatus, 0);
    ASSERT_EQ(runTool({"pactl", "suspend-sink", "test-speakers", "0"}).exitStatus, 0);
  }
  auto player = startPaPlayer({.latencyMs = 20});
  ASSERT_TRUE(player);
  if (GetParam().sinkJustWoke) {
    ASSERT_GT(sinkAheadMs(player->pid()), 100) << "the woken sink did not render far ahead";
  } else {
    ASSERT_TRUE(sinkSettles(player->pid()));
  }
  CaptureRequest request;
  request.args = {"--capture-app", "--pid", std::to_string(player->pid())};
  request.seconds = 1.0;
  std::string sinkWhileCapturing;
  std::vector<std::string> modulesWhileCapturing;
  request.whileCapturing = [&](pid_t) {
    const auto inputs = sinkInputsOf(player->pid());
    if (!inputs.empty()) sinkWhileCapturing = sinkName(inputs[0].value("sink", -1LL));
    modulesWhileCapturing = tapModules();
  };
  const auto capture = runCapture(request);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  EXPECT_EQ(capture.child.exitStatus, 0);
  const bool loopbacks = std::any_of(modulesWhileCapturing.begin(), modulesWhileCapturing.end(),
                                     [](const std::string& m) { return m.starts_with("module-loopback "); });
  EXPECT_EQ(sinkWhileCapturing != "test-speakers", GetParam().moved) << sinkWhileCapturing;
  EXPECT_EQ(loopbacks, GetParam().moved);
  // Every 10 ms from the first 60 on carries the player at its level: nothing it played
  // after "capturing" went missing.
  const auto left = capturedChannel(capture, 2, 0, 48000, 0.0);
  ASSERT_GT(left.size(), 48000u * 9 / 10);
  for (std::size_t at = 2880; at + 480 <= left.size(); at += 480) {
    const std::vector<float> block(left.begin() + static_cast<std::ptrdiff_t>(at),
                                   left.begin() + static_cast<std::ptrdiff_t>(at + 480));
    ASSERT_NEAR(rmsDb(block), toneDb, 1.5) << "at " << at / 48 << " ms";
  }
  EXPECT_EQ(sinkName(sinkInputsOf(player->pid()).at(0).value("sink", -1LL)), "test-speakers");
}

INSTANTIATE_TEST_SUITE_P(Sinks, PulseUnmutedRoute,
                         testing::Values(AheadCase{"quiet_sink", false, false},
                                         AheadCase{"sink_just_woke", true, true}),
                         [](const testing::TestParamInfo<AheadCase>& info) { return std::string(info.param.what); });

class PulseUnmutedPause : public testing::Test {
 protected:
  void SetUp() override { setUpServer(Server::pulseaudio); }
  void TearDown() override { expectNoTapLeft(); }
};

// The player's sink is suspended for a while, so its monitor delivers nothing: the capture
// goes on with silence, and none of its time is lost (the audio it wrote keeps up with the
// time it ran).
TEST_F(PulseUnmutedPause, ACaptureKeepsItsTimeThroughAPause) {
  auto player = startPaPlayer({.latencyMs = 20});
  ASSERT_TRUE(player);
  ASSERT_TRUE(sinkSettles(player->pid()));
  CaptureRequest request;
  request.args = {"--capture-app", "--pid", std::to_string(player->pid())};
  request.seconds = 3.0;
  request.whileCapturing = [&](pid_t) {
    std::this_thread::sleep_for(800ms);
    runTool({"pactl", "suspend-sink", "test-speakers", "1"});
    std::this_thread::sleep_for(1200ms);
    runTool({"pactl", "suspend-sink", "test-speakers", "0"});
  };
  const auto capture = runCapture(request);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  EXPECT_EQ(capture.child.exitStatus, 0);
  ASSERT_FALSE(capture.arrivals.empty());
  const auto [lastAt, bytes] = capture.arrivals.back();
  EXPECT_GT(bytes / (48000.0 * 2 * 4), lastAt - 0.1) << "audio written by " << lastAt << " s";
}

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

// A loopback capture after a muted application capture carries the player, however the
// muted run ended. A killed run's guardian may still be at its undo when the loopback
// starts (a busy server): the guardian is held across the kill and let go once the loopback
// captures, so that its undo comes after the loopback took the player.
class PulseLoopbackAfterMute : public testing::TestWithParam<StopBy> {
 protected:
  void SetUp() override { setUpServer(Server::pulseaudio); }
  void TearDown() override {
    for (const pid_t guardian : held_) kill(guardian, SIGCONT);
    expectNoTapLeft();
  }
  std::vector<pid_t> held_;
};

TEST_P(PulseLoopbackAfterMute, CarriesThePlayer) {
  const double toneDb = 20 * std::log10(0.5 / std::sqrt(2.0));
  auto player = startPaPlayer({});
  ASSERT_TRUE(player);
  const bool killed = GetParam() == StopBy::sigkill;
  CaptureRequest muted;
  muted.args = {"--capture-app", "--pid", std::to_string(player->pid()), "--mute"};
  muted.seconds = 0.5;
  muted.stopBy = GetParam();
  muted.whileCapturing = [&](pid_t) {
    if (!killed) return;
    for (const pid_t guardian : guardianProcesses())
      if (kill(guardian, SIGSTOP) == 0) held_.push_back(guardian);
  };
  const auto first = runCapture(muted);
  ASSERT_TRUE(first.stopped) << first.child.err;
  if (killed) {
    ASSERT_FALSE(held_.empty()) << "no guardian to hold";
  }

  CaptureRequest loopback;
  loopback.args = {"--capture-loopback"};
  loopback.seconds = 2.5;
  loopback.whileCapturing = [&](pid_t) {
    for (const pid_t guardian : held_) kill(guardian, SIGCONT);
    waitUntil(
        [&] {
          const auto live = guardianProcesses();
          return std::none_of(held_.begin(), held_.end(),
                              [&](pid_t g) { return std::find(live.begin(), live.end(), g) != live.end(); });
        },
        3000ms);
  };
  const auto capture = runCapture(loopback);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  EXPECT_EQ(capture.child.exitStatus, 0);
  const auto left = capturedChannel(capture, 2, 0, 48000);
  ASSERT_GT(left.size(), 48000u);
  const std::vector<float> end(left.end() - 38400, left.end());  // the last 0.8 s
  EXPECT_NEAR(zeroCrossingFrequency(end, 48000), 440, 4.4) << "the player";
  EXPECT_NEAR(rmsDb(end), toneDb, 1.0) << "the player";
}

INSTANTIATE_TEST_SUITE_P(Stops, PulseLoopbackAfterMute,
                         testing::Values(StopBy::stdinEof, StopBy::sigterm, StopBy::sigkill),
                         [](const testing::TestParamInfo<StopBy>& info) {
                           return info.param == StopBy::stdinEof  ? "eof"
                                  : info.param == StopBy::sigterm ? "sigterm"
                                                                  : "sigkill";
                         });

// CPU time of a process so far, in clock ticks (user and system).
long cpuTicks(pid_t pid) {
  const auto fields = procStatFields("/proc/" + std::to_string(pid) + "/stat");
  if (fields.size() < 15) return -1;
  return std::stol(fields[13]) + std::stol(fields[14]);  // utime and stime
}

// A server of its own, which the test kills: the shared one stays up for the others.
TEST(PulseServerLoss, ACaptureWhoseServerDiesEndsAtOnceWithTheLossTold) {
  const std::string envFile = scratchFolder() + "/own-pulse.env";
  ChildOptions start;
  start.stdinMode = ChildStdin::devNull;
  start.timeout = 30000ms;
  ASSERT_EQ(runTool({"bash", CAT_E2E_PULSE_START, envFile}, start).exitStatus, 0);
  Env env;
  std::string folder;
  {
    std::ifstream file(envFile);
    std::string line;
    while (std::getline(file, line)) {
      const auto equals = line.find('=');
      if (equals == std::string::npos) continue;
      env.emplace_back(line.substr(0, equals), line.substr(equals + 1));
      if (line.substr(0, equals) == "CAT_PULSE_DIR") folder = line.substr(equals + 1);
    }
  }
  pid_t daemon = 0;
  std::ifstream(folder + "/pids") >> daemon;
  ASSERT_GT(daemon, 0);

  // A loopback tap: its sink gives PCM at once, and its tear-down meets the dead server.
  ChildOptions options;
  options.env = env;
  options.timeout = 15000ms;
  long ticks = -1;
  double endMs = -1;
  options.whileRunning = [&](int tool) {
    std::this_thread::sleep_for(1000ms);
    kill(daemon, SIGKILL);
    const auto killedAt = std::chrono::steady_clock::now();
    const long before = cpuTicks(tool);
    long last = before;
    while (std::chrono::steady_clock::now() - killedAt < 1500ms) {
      const long now = cpuTicks(tool);
      if (now < 0) {
        endMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - killedAt).count();
        break;
      }
      last = now;
      std::this_thread::sleep_for(10ms);
    }
    ticks = last - before;
    if (endMs < 0) kill(tool, SIGTERM);
  };
  const auto r = runProgram({"--capture-loopback"}, options);
  ChildOptions stop;
  stop.stdinMode = ChildStdin::devNull;
  runTool({"bash", CAT_E2E_PULSE_STOP, envFile}, stop);
  EXPECT_FALSE(r.timedOut);
  ASSERT_EQ(statusLines(r.err).size(), 2u) << r.err;
  EXPECT_EQ(statusLines(r.err)[0]["status"], "capturing") << r.err;
  EXPECT_EQ(statusLines(r.err)[1]["status"], "error") << r.err;
  EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), statusLine("error", "Lost the connection to the audio server", 0));
  EXPECT_EQ(r.exitStatus, 6);
  EXPECT_FALSE(r.out.empty());
  RecordProperty("deathToEndMs", std::to_string(endMs));
  EXPECT_GE(endMs, 0) << "the capture ran on for 1.5 s without its server";
  EXPECT_LT(endMs, 1000) << "from the server's death to the end";
  EXPECT_GE(ticks, 0);
  EXPECT_LT(ticks, 20) << "the capture spun for " << ticks << " ticks after its server died";
}

// The shared server's microphone is unloaded under a device capture, and loaded again after.
class PulseSourceRemoved : public testing::Test {
 protected:
  void SetUp() override { setUpServer(Server::pulseaudio); }
  void TearDown() override {
    // As the server's start-up script loads it (the blank escaped in the proplist).
    if (micModule() < 0) {
      runTool({"pactl", "load-module", "module-remap-source", "master=test-mic-feed.monitor", "source_name=test-mic",
               "channels=1", "channel_map=mono", "source_properties=device.description=\"Test\\ Microphone\""},
              quick());
    }
    runTool({"pactl", "set-default-source", "test-mic"}, quick());
    EXPECT_GE(micModule(), 0) << "the microphone did not come back";
    std::string description;
    for (const auto& source : pactlList("sources"))
      if (source.value("name", "") == "test-mic") description = source.value("description", "");
    EXPECT_EQ(description, "Test Microphone");
    expectNoTapLeft();
  }
  static ChildOptions quick() {
    ChildOptions options;
    options.stdinMode = ChildStdin::devNull;
    options.timeout = 5000ms;
    return options;
  }
  // The index of the module that makes the microphone, -1 when it is not loaded (pactl's
  // JSON leaves module indexes out: its short list has them).
  static long long micModule() {
    std::istringstream lines(runTool({"pactl", "list", "short", "modules"}, quick()).out);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      long long index = -1;
      std::string name, rest;
      fields >> index >> name;
      std::getline(fields, rest);
      if (name == "module-remap-source" && (rest + " ").find("source_name=test-mic ") != std::string::npos)
        return index;
    }
    return -1;
  }
};

TEST_F(PulseSourceRemoved, ADeviceCaptureEndsAtOnceWithTheDeviceDisappeared) {
  const long long module = micModule();
  ASSERT_GE(module, 0);
  CaptureRequest request;
  request.args = {"--capture-device", "--device-id", "test-mic"};
  request.channels = 1;
  request.seconds = 4.0;  // stopped only if it fails to end
  request.timeout = 12000ms;
  std::chrono::steady_clock::time_point removedAt{};
  request.whileCapturing = [&](pid_t) {
    std::this_thread::sleep_for(600ms);
    removedAt = std::chrono::steady_clock::now();
    runTool({"pactl", "unload-module", std::to_string(module)}, quick());
  };
  const auto capture = runCapture(request);
  ASSERT_NE(capture.capturingAt, std::chrono::steady_clock::time_point{}) << capture.child.err;
  ASSERT_NE(removedAt, std::chrono::steady_clock::time_point{});
  EXPECT_FALSE(capture.child.timedOut);
  EXPECT_FALSE(capture.stopped) << "it ran on after its source went";
  EXPECT_EQ(capture.child.exitStatus, 6);
  const double removalToEndMs = std::chrono::duration<double, std::milli>(capture.endedAt - removedAt).count();
  RecordProperty("removalToEndMs", std::to_string(removalToEndMs));
  EXPECT_LT(removalToEndMs, 1000) << "from the removal to the end";
  ASSERT_EQ(capture.statuses.size(), 2u) << capture.child.err;
  EXPECT_EQ(capture.statuses[0].value("status", ""), "capturing");
  EXPECT_EQ(capture.child.err.substr(capture.child.err.find('\n') + 1),
            statusLine("error", "Audio input device disappeared: test-mic", 0));
}

}  // namespace
