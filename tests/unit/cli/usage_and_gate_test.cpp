/*
 * Checks the two early exits of the program: usage with status 1 when no mode was chosen, and a
 * JSON error line with status 10 when a tap capture is asked for without process tap support. Some
 * tests run the built program, others call dispatch in a child process over fakes, and both
 * compare standard output, standard error and exit status exactly.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/dispatch.h"
#include "fakes/fake_audio_hardware.h"
#include "fakes/fake_workspace.h"
#include "support/child_process.h"

namespace {

const std::string kUsage =
    "Usage: corvanelle-audio-tap --list | --capture-app --pid <PID> [--bundle <ID>] [--mute] | "
    "--capture-device --device-id <UID> | --capture-loopback\n";

// The pid in this line is 0 even when the command line names one, as the cases with 1234 and 42
// show.
const std::string kAppGateLine =
    "{\"type\":\"status\",\"status\":\"error\",\"message\":\"Per-application audio capture requires macOS 14.2 "
    "(Sonoma) or newer. Use an Audio Input Device (e.g. BlackHole) on older macOS.\",\"pid\":0}\n";
const std::string kLoopbackGateLine =
    "{\"type\":\"status\",\"status\":\"error\",\"message\":\"System audio loopback capture requires macOS 14.2 "
    "(Sonoma) or newer.\",\"pid\":0}\n";

TEST(Usage, NoModeGivesUsageAndStatusOne) {
  // In --bundle --list the second word is consumed as the bundle's value, so no mode is set there
  // either.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--bogus", "--pid", "3"}, {"--mute"}, {"--bundle", "--list"}, {"--list=1", "-l"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ChildResult r = runProgram(args);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "");
    // The length is written out separately from kUsage, so an edit to the constant that changes
    // its size fails here too.
    EXPECT_EQ(r.err.size(), 146u);
    EXPECT_EQ(r.err, kUsage);
  }
}

TEST(VersionGate, ProgramWithoutSoundServerRefusesTapCaptures) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // The last row gives both capture modes and expects the loopback message, because the later mode
  // wins.
  for (const auto& c : std::vector<Case>{
           {{"--capture-app", "--pid", "1234", "--mute"}, kAppGateLine},
           {{"--capture-app"}, kAppGateLine},
           {{"--capture-loopback", "--rate", "44100"}, kLoopbackGateLine},
           {{"--capture-app", "--capture-loopback"}, kLoopbackGateLine},
       }) {
    ChildOptions options;
    options.env = noSoundServerEnv();
    const ChildResult r = runProgram(c.args, options);
    EXPECT_EQ(r.exitStatus, 10);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.line);
    EXPECT_EQ(nlohmann::json::parse(r.err)["status"], "error");
  }
}

// The gate answers through the platform's capability, before anything else happens.
TEST(VersionGate, DispatchAsksTheCapabilityAndCreatesNothing) {
  for (const Mode mode : {Mode::captureApp, Mode::captureLoopback}) {
    const ChildResult r = runInChild([&](int side) {
      FakeAudioHardware audio;
      FakeWorkspace workspace;
      Platform platform{audio, workspace, false};
      Settings s;
      s.mode = mode;
      s.pid = 42;
      const int status = dispatch(s, [&]() -> Platform& { return platform; });
      // The fake lives in the child, so its call count travels back as text; 0 shows that the gate
      // came before any recorded audio call.
      writeSide(side, std::to_string(audio.calls().size()));
      return status;
    });
    EXPECT_EQ(r.exitStatus, 10);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, mode == Mode::captureApp ? kAppGateLine : kLoopbackGateLine);
    EXPECT_EQ(r.side, "0");
  }
}

TEST(Usage, UsagePathNeverBuildsThePlatform) {
  // The platform provider aborts, so asking for it would end the child by a signal instead of
  // status 1.
  const ChildResult r = runInChild([](int) { return dispatch(Settings{}, []() -> Platform& { std::abort(); }); });
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, kUsage);
}

}  // namespace
