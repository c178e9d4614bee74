// With no sound server to reach, every mode answers as an older system without devices.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e_support.h"

namespace {

// The program runs in an environment without a sound server, and its exact output and exit status
// are compared for the listing, the two tap captures and the device capture. The time limit of 5 s
// turns a program that hangs on connecting into a failed check instead of a stuck suite.
ChildResult runWithoutServer(const std::vector<std::string>& args) {
  ChildOptions options;
  options.env = noSoundServerEnv();
  options.timeout = std::chrono::milliseconds(5000);
  return runProgram(args, options);
}

TEST(NoServer, ListingIsTheOlderSystemDocumentWithEmptyLists) {
  const auto r = runWithoutServer({"--list"});
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
  // Comparing the text as a whole also fixes the order of the keys and the single newline at the
  // end.
  EXPECT_EQ(r.out, R"({"available":true,"platform":"darwin","supportsAppCapture":false,"supportsMuteOnTap":false,)"
                   R"("apps":[],"devices":[],"systemLoopbackDevices":[]})"
                   "\n");
  EXPECT_FALSE(nlohmann::json::parse(r.out, nullptr, false).is_discarded());
}

TEST(NoServer, TapCapturesAreRefusedByTheGate) {
  const auto app = runWithoutServer({"--capture-app", "--pid", "1"});
  EXPECT_EQ(app.exitStatus, 10);
  EXPECT_EQ(app.out, "");
  // The status line carries pid 0, although the request named pid 1.
  EXPECT_EQ(app.err, statusLine("error",
                                "Per-application audio capture requires macOS 14.2 (Sonoma) or newer. Use an Audio "
                                "Input Device (e.g. BlackHole) on older macOS.",
                                0));
  const auto loopback = runWithoutServer({"--capture-loopback"});
  EXPECT_EQ(loopback.exitStatus, 10);
  EXPECT_EQ(loopback.err,
            statusLine("error", "System audio loopback capture requires macOS 14.2 (Sonoma) or newer.", 0));
}

TEST(NoServer, DeviceCaptureFindsNoDevice) {
  // Device capture is not stopped by the gate that gives the taps status 10: it gets as far as the
  // lookup and ends with 2. The message closes with the requested id, so test-mic gives "Audio
  // input device not found: test-mic".
  for (const auto& [args, name] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--capture-device"}, ""}, {{"--capture-device", "--device-id", "test-mic"}, "test-mic"}}) {
    const auto r = runWithoutServer(args);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, statusLine("error", "Audio input device not found: " + name, 0));
  }
}

}  // namespace
