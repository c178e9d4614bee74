// Every creating or starting call of both capture modes fails in turn: one error line, the
// mode's exit status, and exactly the clean-up of what exists, in reverse order.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "capture/capture_input_device.h"
#include "capture/capture_process_tap.h"
#include "capture_harness.h"

namespace {

// A call can fail in two ways: with a non-zero status, or with status 0 but no identifier handed
// back. In the second case the mode must still give up, and its message reports OSStatus 0.
struct FaultCase {
  std::string operation;
  OSStatus status;
  bool noIdentifier;
  std::string message;
  int exitStatus;
  std::vector<std::string> cleanUp;  // lifecycle calls after the failing one
};

// Has no trailing newline, because the harness has already split stderr into lines. The message
// goes in unescaped, so it must hold no quote, backslash or control character.
std::string errorLine(const std::string& message) {
  return "{\"type\":\"status\",\"status\":\"error\",\"message\":\"" + message + "\",\"pid\":0}";
}

// Runs the base scenario once with a single operation made to fail, then compares the exit status,
// the error line and the calls that follow the failure. The base must have a script, even one that
// does nothing, because it is called without a test for an empty function.
void checkFault(const FaultCase& c, const CaptureScenario& base) {
  SCOPED_TRACE(c.operation + " " + std::to_string(c.status));
  CaptureScenario scenario = base;
  // The base script runs first so that the devices and processes it sets up exist, and the mode
  // gets as far as the operation under test. The captured references stay valid because runCapture
  // returns before this function does.
  scenario.script = [&](FakeAudioHardware& a, FakeWorkspace& w) {
    base.script(a, w);
    a.failOperation(c.operation, c.status, false, c.noIdentifier);
  };
  const CaptureRun run = runCapture(scenario);
  EXPECT_EQ(run.child.exitStatus, c.exitStatus);
  EXPECT_EQ(run.child.out, "");
  // An ASSERT rather than an EXPECT, since the next line indexes the first status line.
  ASSERT_EQ(run.statusLines, std::vector<std::string>{errorLine(c.message)});
  EXPECT_EQ(nlohmann::json::parse(run.statusLines[0])["message"], c.message);
  EXPECT_EQ(callsAfter(run.lifecycle, c.operation), c.cleanUp);
  EXPECT_EQ(run.listenersLeft, 0u) << "every listener is removed on the way out";
}

// The operations of an orderly run that can fail and must each have a row.
std::set<std::string> failingOperations(const CaptureScenario& scenario) {
  // Gathers the names from a run without faults, cutting each logged call at its first space, so
  // "deviceStart 200 1" becomes "deviceStart". Stop and destroy calls are left out because they
  // belong to the clean-up.
  std::set<std::string> ops;
  for (const auto& call : runCapture(scenario).lifecycle) {
    const std::string op = call.substr(0, call.find(' '));
    if (op.rfind("create", 0) == 0 || op == "deviceStart") ops.insert(op);
  }
  return ops;
}

// A set, so two rows for one operation, such as a bad status and a missing identifier, count once.
std::set<std::string> operationsOf(const std::vector<FaultCase>& cases) {
  std::set<std::string> ops;
  for (const auto& c : cases) ops.insert(c.operation);
  return ops;
}

const std::string kPermission =
    ". Grant 'System Audio Recording Only' permission in System Settings > Privacy & Security.";

TEST(CaptureFaults, ProcessTapTable) {
  const CaptureScenario scenario{.script =
                                     [](FakeAudioHardware& a, FakeWorkspace& w) {
                                       a.addProcessObject(10, 4321, "org.example", true);
                                       w.apps.push_back({4321, "org.example", "Example", "/opt/example", 0});
                                     },
                                 .mode = [](Platform& p) { return runCaptureProcessTap(p, {.pid = 4321}); }};
  // The exit status rises with the stage reached, from 2 for the tap to 5 for the start, and the
  // clean-up grows by one call per stage. In the fake's log the tap is 100, the aggregate device
  // 200 and the IOProc 1. A failed start is not followed by deviceStop, because the device never
  // ran.
  const std::vector<FaultCase> cases = {
      {"createProcessTap", -50, false, "AudioHardwareCreateProcessTap failed (OSStatus -50)" + kPermission, 2, {}},
      {"createProcessTap", 0, true, "AudioHardwareCreateProcessTap failed (OSStatus 0)" + kPermission, 2, {}},
      {"createAggregateDevice",
       1852797029,
       false,
       "AudioHardwareCreateAggregateDevice failed (OSStatus 1852797029)",
       3,
       {"destroyProcessTap 100"}},
      {"createAggregateDevice",
       0,
       true,
       "AudioHardwareCreateAggregateDevice failed (OSStatus 0)",
       3,
       {"destroyProcessTap 100"}},
      {"createIOProcIDWithBlock",
       -2147483647 - 1,
       false,
       "AudioDeviceCreateIOProcIDWithBlock failed (OSStatus -2147483648)",
       4,
       {"destroyAggregateDevice 200", "destroyProcessTap 100"}},
      {"createIOProcIDWithBlock",
       0,
       true,
       "AudioDeviceCreateIOProcIDWithBlock failed (OSStatus 0)",
       4,
       {"destroyAggregateDevice 200", "destroyProcessTap 100"}},
      {"deviceStart",
       560227702,
       false,
       "AudioDeviceStart failed (OSStatus 560227702)",
       5,
       {"destroyIOProcID 200 1", "destroyAggregateDevice 200", "destroyProcessTap 100"}},
  };
  // Equality works in both directions: a new creating call without a row fails, and so does a row
  // for a call the mode no longer makes.
  EXPECT_EQ(operationsOf(cases), failingOperations(scenario));
  for (const auto& c : cases) checkFault(c, scenario);
}

// System loopback needs no process object or running application, hence the script that does
// nothing. Two rows suffice to show that it gives the same messages, exit statuses and clean-up as
// the process tap.
TEST(CaptureFaults, LoopbackSharesTheTable) {
  const CaptureScenario scenario{
      .script = [](FakeAudioHardware&, FakeWorkspace&) {},
      .mode = [](Platform& p) { return runCaptureProcessTap(p, {.scope = TapScope::systemLoopback}); }};
  checkFault({"createAggregateDevice",
              -1,
              false,
              "AudioHardwareCreateAggregateDevice failed (OSStatus -1)",
              3,
              {"destroyProcessTap 100"}},
             scenario);
  checkFault({"deviceStart",
              7,
              false,
              "AudioDeviceStart failed (OSStatus 7)",
              5,
              {"destroyIOProcID 200 1", "destroyAggregateDevice 200", "destroyProcessTap 100"}},
             scenario);
}

TEST(CaptureFaults, InputDeviceTable) {
  const CaptureScenario scenario{
      .script = [](FakeAudioHardware& a, FakeWorkspace&) { a.addInputDevice(40, "mic-uid", "Desk Mic", {1}, 44100); },
      .mode = [](Platform& p) { return runCaptureInputDevice(p, "mic-uid", 48000, 2); }};
  // This mode creates no tap or aggregate device, so a failed attach leaves nothing to undo and a
  // failed start leaves only the IOProc. The exit statuses therefore differ from the tap table:
  // here 3 is the attach and 4 the start.
  const std::vector<FaultCase> cases = {
      {"createIOProcIDWithBlock",
       -50,
       false,
       "Failed to attach IOProc to input device (OSStatus -50). Check Microphone permission.",
       3,
       {}},
      {"createIOProcIDWithBlock",
       0,
       true,
       "Failed to attach IOProc to input device (OSStatus 0). Check Microphone permission.",
       3,
       {}},
      {"deviceStart",
       1937010544,
       false,
       "Failed to start input device capture (OSStatus 1937010544)",
       4,
       {"destroyIOProcID 40 1"}},
  };
  EXPECT_EQ(operationsOf(cases), failingOperations(scenario));
  // The device runs at 44100 Hz with one channel while the mode is asked for 48000 Hz and two, so
  // these faults are met with a conversion in play.
  for (const auto& c : cases) checkFault(c, scenario);
}

}  // namespace
