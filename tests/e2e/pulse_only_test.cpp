// PulseAudio only: a tap whose run died with its guardian stays in the server (modules belong
// to the server), until the next capture sweeps it away and the stream it held is heard
// again; and a capture whose server dies neither hangs nor spins.

#include <fstream>
#include <sstream>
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

// CPU time of a process so far, in clock ticks (user and system).
long cpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stol(field);
    if (i == 15) system = std::stol(field);
  }
  return user + system;
}

// A server of its own, which the test kills: the shared one stays up for the others.
TEST(PulseServerLoss, ACaptureWhoseServerDiesNeitherHangsNorSpins) {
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
  std::chrono::steady_clock::time_point stopAt;
  options.whileRunning = [&](int tool) {
    std::this_thread::sleep_for(1000ms);
    kill(daemon, SIGKILL);
    std::this_thread::sleep_for(300ms);
    const long before = cpuTicks(tool);
    std::this_thread::sleep_for(1000ms);
    ticks = cpuTicks(tool) - before;
    stopAt = std::chrono::steady_clock::now();
    kill(tool, SIGTERM);
  };
  const auto r = runProgram({"--capture-loopback"}, options);
  const double stopMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopAt).count();
  ChildOptions stop;
  stop.stdinMode = ChildStdin::devNull;
  runTool({"bash", CAT_E2E_PULSE_STOP, envFile}, stop);
  EXPECT_FALSE(r.timedOut);
  ASSERT_FALSE(statusLines(r.err).empty());
  EXPECT_EQ(statusLines(r.err)[0]["status"], "capturing") << r.err;
  EXPECT_FALSE(r.out.empty());
  EXPECT_GE(ticks, 0);
  EXPECT_LT(ticks, 20) << "the capture spun for " << ticks << " ticks in a second without its server";
  EXPECT_LT(stopMs, 1000) << "the capture did not end promptly on SIGTERM";
}

}  // namespace
