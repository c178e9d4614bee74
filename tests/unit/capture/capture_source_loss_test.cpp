// A capture whose source goes away (the audio server, the captured input device) or whose
// standard output fails: one error line, its status, the tear-down in reverse order and no
// listener left behind. A reader that goes away stays an orderly stop.

#include <gtest/gtest.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/stop_flag.h"
#include "capture/capture_input_device.h"
#include "capture/capture_process_tap.h"
#include "capture/capture_session.h"
#include "capture_harness.h"

namespace {

// ordered_json keeps the keys in insertion order, where plain json would sort them, and the
// comparison is on the exact text. dump() also escapes quotes in the message.
std::string line(const std::string& status, const std::string& message, std::int32_t pid) {
  return nlohmann::ordered_json({{"type", "status"}, {"status", status}, {"message", message}, {"pid", pid}}).dump();
}

const std::string kServerLost = "Lost the connection to the audio server";
// Tear-down shared by application and loopback captures. Tests that care only about the end
// compare it with the calls made after deviceStart.
const std::vector<std::string> kTapTearDown = {"deviceStop 200 1", "destroyIOProcID 200 1",
                                               "destroyAggregateDevice 200", "destroyProcessTap 100"};
// An input device is captured directly, so there is no aggregate device or tap to destroy, and the
// calls name the device's own id, 40.
const std::vector<std::string> kDeviceTearDown = {"deviceStop 40 1", "destroyIOProcID 40 1"};

void playerAt4321(FakeAudioHardware& a, FakeWorkspace& w) {
  a.addProcessObject(10, 4321, "org.example", true);
  w.apps.push_back({4321, "org.example", "Example", "/opt/example", 0});
}

// The second microphone lets a test make an uninvolved device disappear. Device 40 is also the
// system default, so "mic-uid", "Desk Mic" and "default" all lead to it.
void twoMicrophones(FakeAudioHardware& a, FakeWorkspace&) {
  a.addInputDevice(40, "mic-uid", "Desk Mic", {1}, 48000);
  a.addInputDevice(41, "other-uid", "Other Mic", {1}, 48000);
  a.setUInt32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, 40);
}

// Only the pid is set, which is why the waiting message in the cases below has no name after its
// colon.
std::function<int(Platform&)> appMode() {
  return [](Platform& p) { return runCaptureProcessTap(p, {.pid = 4321}); };
}
// No pid is given, so status and error lines in this mode carry 0.
std::function<int(Platform&)> loopbackMode() {
  return [](Platform& p) { return runCaptureProcessTap(p, {.scope = TapScope::systemLoopback}); };
}
// The id may be a UID, a device name or "default". It is copied because the function runs after
// this call has returned.
std::function<int(Platform&)> deviceMode(std::string id) {
  return [id](Platform& p) { return runCaptureInputDevice(p, id, 48000, 2); };
}

// Fires the listeners of object and selector once the call named has happened, as the
// service's thread would.
std::function<void(FakeAudioHardware&)> fireAfter(std::string call, AudioObjectID object,
                                                  AudioObjectPropertySelector selector) {
  // Waiting for the call first guarantees that the capture has reached the wanted stage. If the
  // call never comes, nothing is fired and the run has no loss to report.
  return [=](FakeAudioHardware& a) {
    if (waitForCall(a, call)) a.fireListeners(object, selector);
  };
}

// Losing the server is simulated by the service-restarted notification on the system object, not
// by making calls fail.
const auto serverRestarts = [](std::string call) {
  return fireAfter(std::move(call), kAudioObjectSystemObject, kAudioHardwarePropertyServiceRestarted);
};

// The script fills the fakes before the capture begins, while service acts on them during the run,
// passed on as whileRunning.
struct LossCase {
  const char* name;
  std::function<void(FakeAudioHardware&, FakeWorkspace&)> script;
  std::function<int(Platform&)> mode;
  std::function<void(FakeAudioHardware&)> service;
  std::vector<std::string> statusLines;
  int exitStatus;
  std::vector<std::string> lifecycle;  // every creating, controlling and destroying call
};

// The first list is taken by value, so appending to it leaves the caller's list alone. The result
// is the full lifecycle, creation first.
std::vector<std::string> withStart(std::vector<std::string> created, const std::vector<std::string>& tearDown) {
  created.insert(created.end(), tearDown.begin(), tearDown.end());
  return created;
}

TEST(CaptureSourceLoss, EndsWithOneErrorLineStatusSixAndTheReverseTearDown) {
  // Application and loopback captures go through the same eight calls, so one list serves both.
  const std::vector<std::string> tapRun = withStart(
      {"createProcessTap", "createAggregateDevice", "createIOProcIDWithBlock 200", "deviceStart 200 1"}, kTapTearDown);
  const std::vector<std::string> deviceRun =
      withStart({"createIOProcIDWithBlock 40", "deviceStart 40 1"}, kDeviceTearDown);
  const std::string tapCapturing = "Live macOS audio tap started";
  const std::string deviceCapturing = "Live macOS input device capture started";
  // Two rows need care. A loss during the wait has an empty lifecycle, as nothing was created yet,
  // and its error line carries the requested pid 4321 although the waiting line says 0. A device's
  // error line repeats the id as the user gave it, so "default" stays "default" and is not
  // replaced by "mic-uid".
  const std::vector<LossCase> cases = {
      {"application, server lost while capturing",
       playerAt4321,
       appMode(),
       serverRestarts("deviceStart"),
       {line("capturing", tapCapturing, 4321), line("error", kServerLost, 4321)},
       6,
       tapRun},
      {"loopback, server lost while capturing",
       [](FakeAudioHardware&, FakeWorkspace&) {},
       loopbackMode(),
       serverRestarts("deviceStart"),
       {line("capturing", tapCapturing, 0), line("error", kServerLost, 0)},
       6,
       tapRun},
      {"application, server lost while waiting for the application",
       [](FakeAudioHardware&, FakeWorkspace&) {},
       appMode(),
       serverRestarts("getPropertyDataSize"),
       {line("waiting", "Waiting for application audio session: ", 0), line("error", kServerLost, 4321)},
       6,
       {}},
      {"device, the captured device disappears",
       twoMicrophones,
       deviceMode("mic-uid"),
       fireAfter("deviceStart", 40, kAudioDevicePropertyDeviceIsAlive),
       {line("capturing", deviceCapturing, 0), line("error", "Audio input device disappeared: mic-uid", 0)},
       6,
       deviceRun},
      {"device given as default, it disappears",
       twoMicrophones,
       deviceMode("default"),
       fireAfter("deviceStart", 40, kAudioDevicePropertyDeviceIsAlive),
       {line("capturing", deviceCapturing, 0), line("error", "Audio input device disappeared: default", 0)},
       6,
       deviceRun},
      {"device, server lost",
       twoMicrophones,
       deviceMode("Desk Mic"),
       serverRestarts("deviceStart"),
       {line("capturing", deviceCapturing, 0), line("error", kServerLost, 0)},
       6,
       deviceRun},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No status line triggers a stop here, so the capture has to end because of the loss itself.
    const CaptureRun run =
        runCapture({.script = c.script, .mode = c.mode, .stopAfterStatus = "", .whileRunning = c.service});
    // Separates a capture that noticed the loss from one that kept running until the harness gave
    // up on it.
    EXPECT_FALSE(run.child.timedOut);
    EXPECT_EQ(run.child.exitStatus, c.exitStatus);
    EXPECT_EQ(run.statusLines, c.statusLines);
    for (const auto& status : run.statusLines) EXPECT_FALSE(nlohmann::json::parse(status).is_discarded());
    EXPECT_EQ(run.lifecycle, c.lifecycle);
    EXPECT_EQ(run.listenersLeft, 0u);
  }
}

TEST(CaptureSourceLoss, AnotherDeviceDisappearingChangesNothing) {
  // Device 41 disappears while 40 is being captured. The run must carry on to its ordinary stop,
  // with status 0 and no error line.
  const CaptureRun run = runCapture({.script = twoMicrophones,
                                     .mode = deviceMode("mic-uid"),
                                     .whileRunning = fireAfter("deviceStart", 41, kAudioDevicePropertyDeviceIsAlive)});
  EXPECT_EQ(run.child.exitStatus, 0);
  EXPECT_EQ(run.statusLines, std::vector<std::string>{line("capturing", "Live macOS input device capture started", 0)});
  // Only the part after deviceStart is compared, so the creating calls need not be listed again.
  EXPECT_EQ(callsAfter(run.lifecycle, "deviceStart"), kDeviceTearDown);
  EXPECT_EQ(run.listenersLeft, 0u);
}

// A stop and a loss that the capture finds together: the loss is what it reports.
TEST(CaptureSourceLoss, LossSeenWithAStopIsStillReported) {
  const CaptureRun run =
      runCapture({.script =
                      [](FakeAudioHardware& a, FakeWorkspace& w) {
                        playerAt4321(a, w);
                        // This hook fires during deviceStart, so both events are in place before
                        // the capture starts waiting for its end.
                        a.onStart = [&a](AudioObjectID) {
                          // The stop comes first on purpose: a capture that reported whichever
                          // event arrived first would end with 0 here, not 6.
                          gStop.stop();
                          a.fireListeners(kAudioObjectSystemObject, kAudioHardwarePropertyServiceRestarted);
                        };
                      },
                  .mode = appMode(),
                  .stopAfterStatus = ""});
  EXPECT_EQ(run.child.exitStatus, 6);
  EXPECT_EQ(run.statusLines, (std::vector<std::string>{line("capturing", "Live macOS audio tap started", 4321),
                                                       line("error", kServerLost, 4321)}));
  EXPECT_EQ(callsAfter(run.lifecycle, "deviceStart"), kTapTearDown);
  EXPECT_EQ(run.listenersLeft, 0u);
}

// Standard output on /dev/full: the writer's first write fails with ENOSPC.
TEST(CaptureSourceLoss, FullStandardOutputEndsWithStatusSeven) {
  struct Case {
    const char* name;
    std::function<void(FakeAudioHardware&, FakeWorkspace&)> script;
    std::function<int(Platform&)> mode;
    AudioObjectID device;
    std::vector<std::string> tearDown;
    std::string capturing;
    std::int32_t pid;
  };
  const std::vector<Case> cases = {
      {"application", playerAt4321, appMode(), 200, kTapTearDown, "Live macOS audio tap started", 4321},
      {"loopback", [](auto&, auto&) {}, loopbackMode(), 200, kTapTearDown, "Live macOS audio tap started", 0},
      {"device", twoMicrophones, deviceMode("mic-uid"), 40, kDeviceTearDown, "Live macOS input device capture started",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The wrapper below takes its own copy of the script, runs it, and then adds one block of
    // audio. Without that block nothing would be written and /dev/full could not fail.
    const auto script = c.script;
    const CaptureRun run = runCapture({.script =
                                           [script](FakeAudioHardware& a, FakeWorkspace& w) {
                                             script(a, w);
                                             deliverOnStart(a, {{0.5f, -0.5f, 0.25f, -0.25f}}, 2);
                                           },
                                       .mode = c.mode,
                                       .stopAfterStatus = "",
                                       .stdoutPath = "/dev/full"});
    EXPECT_EQ(run.child.exitStatus, 7);
    // A failed write is reported with pid 0 even in application mode, where the capturing line
    // carries 4321. Only the loss of the server names the pid.
    EXPECT_EQ(run.statusLines,
              (std::vector<std::string>{
                  line("capturing", c.capturing, c.pid),
                  line("error", "Could not write audio to standard output: No space left on device", 0)}));
    EXPECT_EQ(callsAfter(run.lifecycle, "deviceStart"), c.tearDown);
    EXPECT_EQ(run.listenersLeft, 0u);
  }
}

// Checks the decision on its own, without running a capture, so combinations that are hard to time
// can be listed as plain values.
TEST(CaptureEnd, LossFirstThenAFailedWriteUnlessTheReaderWentAway) {
  struct Case {
    const char* name;
    // The first member says whether a stop was requested, the second holds the loss events as
    // bits, so several can be set at once.
    StopFlag::Seen seen;
    // An errno value from the writer, with 0 meaning that no write failed.
    int writeError;
    CaptureEnd expected;
  };
  // The order of precedence is server lost, device gone, failed write, ordinary stop. With a stop,
  // a lost server and ENOSPC together the result is 6, not 7. EPIPE means the reader left, so it
  // gives 0 and an empty message. Pid 77 appears only when the server is lost.
  const std::vector<Case> cases = {
      {"ordinary stop", {true, 0}, 0, {0, "", 0}},
      {"reader went away", {true, 0}, EPIPE, {0, "", 0}},
      {"full disk", {true, 0}, ENOSPC, {7, "Could not write audio to standard output: No space left on device", 0}},
      {"I/O error", {true, 0}, EIO, {7, "Could not write audio to standard output: Input/output error", 0}},
      {"server lost", {false, kServerLostEvent}, 0, {6, kServerLost, 77}},
      {"server lost with a stop and a failed write", {true, kServerLostEvent}, ENOSPC, {6, kServerLost, 77}},
      {"device gone", {false, kDeviceGoneEvent}, 0, {6, "Audio input device disappeared: usb \"mic\"", 0}},
      {"server lost and device gone", {false, kServerLostEvent | kDeviceGoneEvent}, 0, {6, kServerLost, 77}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The quotes in the device id must come back unescaped in the message; escaping belongs to the
    // step that writes the JSON line.
    const CaptureEnd end = captureEnd(c.seen, c.writeError, 77, "usb \"mic\"");
    EXPECT_EQ(end.exitStatus, c.expected.exitStatus);
    EXPECT_EQ(end.message, c.expected.message);
    EXPECT_EQ(end.pid, c.expected.pid);
  }
}

}  // namespace
