/*
 * Exercises process tap captures, of chosen applications and of the whole system, in a child
 * process over fake audio hardware. Scripts register process objects and applications, the mode is
 * then called either directly with options or through the command line, and the checks read the
 * tap and aggregate descriptions, the order of lifecycle calls, the status lines and the audio
 * bytes. Tests of a running capture change the process objects from a second thread, which sets
 * the stop flag at the end; the others stop through standard input.
 */
#include "capture/capture_process_tap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/stop_flag.h"
#include "capture_harness.h"
#include "cli/dispatch.h"

namespace {

// An upper-case version 4 UUID: the third group starts with 4 for the version, the fourth with 8,
// 9, A or B for the variant.
const std::regex kUuid("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");

// The message goes in unescaped, so it must not hold quotes or backslashes; the field order counts
// too, as whole lines are compared.
std::string line(const std::string& status, const std::string& message, int pid) {
  return "{\"type\":\"status\",\"status\":\"" + status + "\",\"message\":\"" + message +
         "\",\"pid\":" + std::to_string(pid) + "}";
}

std::function<int(Platform&)> appMode(std::int32_t pid, std::string bundleId = "", std::string exeName = "",
                                      bool mute = false, std::int64_t rate = 48000, std::int64_t channels = 2) {
  return [=](Platform& p) {
    return runCaptureProcessTap(p, {.pid = pid,
                                    .bundleId = bundleId,
                                    .exeName = exeName,
                                    .muteApp = mute,
                                    .sampleRate = rate,
                                    .channels = channels});
  };
}

std::function<int(Platform&)> viaCommandLine(std::vector<std::string> args) {
  return [args](Platform& p) {
    std::vector<std::string> argv{"corvanelle-audio-tap"};
    argv.insert(argv.end(), args.begin(), args.end());
    return dispatch(parseCommandLine(argv), [&]() -> Platform& { return p; });
  };
}

// The process gets audio object 10, the number the tap lists name, and the same pid ties it to the
// workspace entry.
void playerAt(FakeAudioHardware& audio, FakeWorkspace& workspace, std::int32_t pid, const std::string& bundleId) {
  audio.addProcessObject(10, pid, bundleId, true);
  workspace.apps.push_back({pid, bundleId, "Player", "/usr/bin/player", 0});
}

// In these calls 100 is the tap and 200 the aggregate device. Teardown mirrors setup: the device
// stops before its IOProc goes, and the aggregate goes before the tap it contains.
const std::vector<std::string> kOrderlyLifecycle = {
    "createProcessTap", "createAggregateDevice", "createIOProcIDWithBlock 200", "deviceStart 200 1",
    "deviceStop 200 1", "destroyIOProcID 200 1", "destroyAggregateDevice 200",  "destroyProcessTap 100"};

TEST(ProcessTapCapture, TargetAlreadyPresentCapturesAndTearsDownInOrder) {
  const CaptureRun run = runCapture({.script = [](auto& a, auto& w) { playerAt(a, w, 4321, "org.example.player"); },
                                     .mode = appMode(4321, "", "", false)});
  EXPECT_EQ(run.child.exitStatus, 0);
  EXPECT_EQ(run.statusLines, std::vector<std::string>{line("capturing", "Live macOS audio tap started", 4321)});
  EXPECT_EQ(nlohmann::json::parse(run.statusLines.at(0))["pid"], 4321);
  EXPECT_EQ(run.lifecycle, kOrderlyLifecycle);
  ASSERT_EQ(run.taps.size(), 1u);
  EXPECT_EQ(run.taps[0].kind, TapKind::stereoMixdownOfProcesses);
  EXPECT_EQ(run.taps[0].processes, std::vector<AudioObjectID>{10});
  EXPECT_EQ(run.taps[0].name, "CorvanellePRO Tap");
  EXPECT_TRUE(run.taps[0].isPrivate);
  EXPECT_TRUE(std::regex_match(run.taps[0].uuid, kUuid));
  // the tap's format is read once, 40 bytes, right after the tap exists
  const auto tapIndex = std::find(run.calls.begin(), run.calls.end(), "createProcessTap") - run.calls.begin();
  EXPECT_EQ(run.calls.at(static_cast<std::size_t>(tapIndex) + 1), "getPropertyData 100 tfmt glob 40");
}

TEST(ProcessTapCapture, AggregateDeviceIsFreshAndPrivateOnEveryRun) {
  std::vector<AggregateDeviceDescription> seen;
  for (int i = 0; i < 2; ++i) {
    const CaptureRun run =
        runCapture({.script = [](auto& a, auto& w) { playerAt(a, w, 77, ""); }, .mode = appMode(77)});
    ASSERT_EQ(run.aggregates.size(), 1u);
    const auto& d = run.aggregates[0];
    EXPECT_TRUE(std::regex_match(d.name, std::regex("^CorvanellePRO-Tap-[0-9A-F]{8}$"))) << d.name;
    ASSERT_EQ(d.uid.rfind("com.corvanelle.pro.tap.", 0), 0u) << d.uid;
    // The prefix "com.corvanelle.pro.tap." is 23 characters long, so the UUID starts at index 23;
    // in the name, "CorvanellePRO-Tap-" takes 18.
    EXPECT_TRUE(std::regex_match(d.uid.substr(23), kUuid)) << d.uid;
    EXPECT_TRUE(d.isPrivate);
    EXPECT_FALSE(d.isStacked);
    EXPECT_TRUE(d.tapAutoStart);
    ASSERT_EQ(d.taps.size(), 1u);
    // The aggregate finds its tap through this UID, so it must equal the UUID the tap was
    // described with.
    EXPECT_EQ(d.taps[0].uid, run.taps.at(0).uuid);
    EXPECT_TRUE(d.taps[0].driftCompensation);
    // name and UID come from two different UUIDs, neither the tap's
    EXPECT_NE(d.uid.substr(23, 8), d.name.substr(18));
    seen.push_back(d);
  }
  EXPECT_NE(seen[0].name, seen[1].name);
  EXPECT_NE(seen[0].uid, seen[1].uid);
  EXPECT_NE(seen[0].taps[0].uid, seen[1].taps[0].uid);
}

TEST(ProcessTapCapture, WaitsForTargetThatAppearsLater) {
  const CaptureRun run =
      runCapture({.script =
                      [](FakeAudioHardware& a, FakeWorkspace&) {
                        a.setObjectList(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList, {});
                        // Shared, so that the count outlives this script and stays one count even
                        // if the std::function is copied.
                        auto resolutions = std::make_shared<int>(0);
                        a.beforeCall = [&a, resolutions](const std::string& op, AudioObjectID object) {
                          // One size query on the system object is counted as one resolution;
                          // other calls pass by, so the processes appear at a fixed round whatever
                          // else is asked.
                          if (op != "getPropertyDataSize" || object != kAudioObjectSystemObject) return;
                          // the first resolution and three rounds find nothing; the fifth finds two objects
                          if (++*resolutions == 5) {
                            // 31 must be left out, while 32 and 33 both match, since their bundle
                            // ids differ from the target in letter case at most.
                            a.addProcessObject(31, 999, "org.other", false);
                            a.addProcessObject(32, 555, "com.example.late", true);
                            a.addProcessObject(33, 556, "COM.example.LATE", false);
                          }
                        };
                      },
                  .mode = appMode(0, "com.example.late", "late")});
  EXPECT_EQ(run.child.exitStatus, 0);
  // The status pid is the one asked for, 0 here, not 555 or 556 of the processes found.
  EXPECT_EQ(run.statusLines,
            (std::vector<std::string>{line("waiting", "Waiting for application audio session: com.example.late", 0),
                                      line("capturing", "Live macOS audio tap started", 0)}));
  ASSERT_EQ(run.taps.size(), 1u);
  EXPECT_EQ(run.taps[0].processes, (std::vector<AudioObjectID>{32, 33}));
}

TEST(ProcessTapCapture, StopDuringWaitCreatesNothing) {
  struct Case {
    std::int32_t pid;
    std::string bundleId, exeName, message;
  };
  // The message names the bundle id when there is one, else the executable name; with a pid alone
  // the name stays empty.
  for (const auto& c : std::vector<Case>{
           {1234, "", "", "Waiting for application audio session: "},
           {0, "com.example.app", "app", "Waiting for application audio session: com.example.app"},
           {0, "", "Fire fox", "Waiting for application audio session: Fire fox"},
       }) {
    const CaptureRun run = runCapture({.mode = appMode(c.pid, c.bundleId, c.exeName), .stopAfterStatus = "waiting"});
    EXPECT_EQ(run.child.exitStatus, 0);
    EXPECT_EQ(run.statusLines, std::vector<std::string>{line("waiting", c.message, 0)});
    EXPECT_TRUE(run.lifecycle.empty());
  }
}

TEST(ProcessTapCapture, MuteBehaviourFollowsTheFlagInApplicationModeOnly) {
  struct Case {
    std::vector<std::string> args;
    std::int32_t mute;
  };
  // The third case gives the flag to the loopback capture, where it must have no effect: a global
  // tap covers the processes not excluded, not one chosen application.
  for (const auto& c : std::vector<Case>{{{"--capture-app", "--pid", "4321", "--mute"}, kCATapMutedWhenTapped},
                                         {{"--capture-app", "--pid", "4321"}, kCATapUnmuted},
                                         {{"--capture-loopback", "--mute"}, kCATapUnmuted}}) {
    const CaptureRun run =
        runCapture({.script = [](auto& a, auto& w) { playerAt(a, w, 4321, ""); }, .mode = viaCommandLine(c.args)});
    ASSERT_EQ(run.taps.size(), 1u);
    EXPECT_EQ(run.taps[0].muteBehavior, c.mute);
  }
}

// The script runs in the child, so getpid() is the capturing process and getppid() the test that
// started it. 13 differs from the host's id in case and 16 only begins with it, so both stay in
// the capture, as does 15.
TEST(ProcessTapCapture, LoopbackExcludesItselfItsParentAndTheHostExactly) {
  const CaptureRun run = runCapture({.script =
                                         [](FakeAudioHardware& a, FakeWorkspace&) {
                                           a.addProcessObject(11, getpid(), "whatever", true);
                                           a.addProcessObject(12, 3000, "com.corvanelle.pro", true);
                                           a.addProcessObject(13, 3001, "com.Corvanelle.PRO", true);
                                           a.addProcessObject(14, getppid(), "", false);
                                           a.addProcessObject(15, 3002, "org.example.music", true);
                                           a.addProcessObject(16, 3003, "com.corvanelle.pro.helper", true);
                                         },
                                     .mode = viaCommandLine({"--capture-loopback", "--pid", "9", "--bundle", "x"})});
  EXPECT_EQ(run.child.exitStatus, 0);
  ASSERT_EQ(run.taps.size(), 1u);
  EXPECT_EQ(run.taps[0].kind, TapKind::stereoGlobalTapButExcludeProcesses);
  EXPECT_EQ(run.taps[0].processes, (std::vector<AudioObjectID>{11, 12, 14}));
  // The --pid 9 and --bundle x given above leave no trace: the status says 0 and the exclusions
  // are unchanged.
  EXPECT_EQ(run.statusLines, std::vector<std::string>{line("capturing", "Live macOS audio tap started", 0)});
}

// Objects 20 and 21 share one bundle id under two pids, so naming the application gives two
// objects and naming a pid gives one.
void threePlayers(FakeAudioHardware& a, FakeWorkspace& w) {
  playerAt(a, w, 4321, "org.example.a");
  a.addProcessObject(20, 5000, "org.example.b", true);
  a.addProcessObject(21, 5001, "org.example.b", false);
  a.addProcessObject(30, 6000, "org.example.c", true);
}

TEST(ProcessTapCapture, AddedApplicationsAreMixedIntoTheTapEachOnce) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<AudioObjectID> tapped;
    int pid;
  };
  // Order follows target then additions, and a repeat is dropped: in the second case pid 5000
  // gives 20, the bundle gives 20 and 21, pid 5001 gives 21 again, leaving {20, 21}. In the third
  // the target is absent, but 6000 resolves to 30, so the capture starts without a waiting status.
  const Case cases[] = {
      {"the target and two more",
       {"--pid", "4321", "--add-bundle", "org.example.b", "--add-pid", "6000"},
       {10, 20, 21, 30},
       4321},
      {"one named twice, by pid and app id",
       {"--pid", "5000", "--add-bundle", "ORG.example.b", "--add-pid", "5001"},
       {20, 21},
       5000},
      {"an added one alone: no wait", {"--bundle", "org.absent", "--add-pid", "6000", "--add-exe", "none"}, {30}, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"--capture-app"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CaptureRun run = runCapture({.script = threePlayers, .mode = viaCommandLine(args)});
    EXPECT_EQ(run.child.exitStatus, 0) << c.what;
    ASSERT_EQ(run.taps.size(), 1u) << c.what;
    EXPECT_EQ(run.taps[0].kind, TapKind::stereoMixdownOfProcesses) << c.what;
    EXPECT_EQ(run.taps[0].processes, c.tapped) << c.what;
    EXPECT_EQ(run.statusLines, std::vector<std::string>{line("capturing", "Live macOS audio tap started", c.pid)})
        << c.what;
  }
}

TEST(ProcessTapCapture, LoopbackLeavesOutTheExcludedApplicationsToo) {
  const CaptureRun run = runCapture(
      {.script =
           [](FakeAudioHardware& a, FakeWorkspace& w) {
             threePlayers(a, w);
             a.addProcessObject(11, getpid(), "", true);
           },
       .mode = viaCommandLine({"--capture-loopback", "--exclude-bundle", "org.example.b", "--exclude-pid", "6000",
                               "--exclude-pid", "4242", "--exclude-pid", std::to_string(getpid())})});
  EXPECT_EQ(run.child.exitStatus, 0);
  ASSERT_EQ(run.taps.size(), 1u);
  EXPECT_EQ(run.taps[0].kind, TapKind::stereoGlobalTapButExcludeProcesses);
  // 11 is the child itself, 20 and 21 come from the bundle and 30 from pid 6000; pid 4242 has no
  // object and adds nothing. Object 10 is not listed, so it is still captured.
  EXPECT_EQ(run.taps[0].processes, (std::vector<AudioObjectID>{11, 20, 21, 30}));
}

// The service's thread while the capture runs: once the device started, the process objects
// change as given, each time after the tap took the last change (or a second passed); then the
// capture is stopped.
std::function<void(FakeAudioHardware&)> changesWhileCapturing(
    std::vector<std::function<void(FakeAudioHardware&)>> changes) {
  return [changes](FakeAudioHardware& a) {
    // Before the device starts, a change could be caught by the first tap instead of a later
    // update.
    waitForCall(a, "deviceStart");
    for (const auto& change : changes) {
      // Read before the change, because the tap may be updated before the loop below gets its
      // first look.
      const std::size_t before = a.retapCount();
      change(a);
      // The limit lets a change that calls for no update move on after a second, where it would
      // otherwise wait without end.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (std::chrono::steady_clock::now() < deadline && a.retapCount() == before)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // This runs in the child, so it is the flag of the process that captures; without it nothing
    // would end the run, as these tests leave standard input open.
    gStop.stop();
  };
}

TEST(ProcessTapCapture, TheTapFollowsAddedApplicationsThatComeGoAndComeBack) {
  const CaptureRun run = runCapture(
      {.script = threePlayers,
       .mode = viaCommandLine({"--capture-app", "--pid", "4321", "--add-bundle", "org.late", "--add-pid", "6000"}),
       .stopAfterStatus = "",
       .whileRunning = changesWhileCapturing({
           [](FakeAudioHardware& a) { a.addProcessObject(40, 7000, "org.late", true); },
           [](FakeAudioHardware& a) { a.addProcessObject(41, 9999, "org.unrelated", true); },  // nothing to set
           [](FakeAudioHardware& a) { a.removeProcessObject(30); },
           [](FakeAudioHardware& a) { a.addProcessObject(31, 6000, "org.example.c", true); },
       })});
  EXPECT_EQ(run.child.exitStatus, 0);
  ASSERT_EQ(run.taps.size(), 1u);
  EXPECT_EQ(run.taps[0].processes, (std::vector<AudioObjectID>{10, 30}));
  ASSERT_EQ(run.retaps.size(), 3u);
  // Objects stand in the order of the command line, not of arrival: 40, for org.late, goes between
  // the target and pid 6000.
  EXPECT_EQ(run.retaps[0].processes, (std::vector<AudioObjectID>{10, 40, 30}));
  EXPECT_EQ(run.retaps[1].processes, (std::vector<AudioObjectID>{10, 40}));
  // Pid 6000 came back under a new object, 31, which takes the place of 30.
  EXPECT_EQ(run.retaps[2].processes, (std::vector<AudioObjectID>{10, 40, 31}));
  for (const TapDescription& retap : run.retaps) {
    // An unchanged UUID keeps the aggregate device's reference to the tap valid, so nothing has to
    // be created again while it runs.
    EXPECT_EQ(retap.uuid, run.taps[0].uuid);
    EXPECT_EQ(retap.kind, TapKind::stereoMixdownOfProcesses);
  }
  EXPECT_EQ(run.statusLines, std::vector<std::string>{line("capturing", "Live macOS audio tap started", 4321)});
  EXPECT_EQ(run.lifecycle, kOrderlyLifecycle);
}

TEST(ProcessTapCapture, ALoopbackLeavesOutAnExcludedApplicationThatStartsLater) {
  const CaptureRun run = runCapture(
      {.script =
           [](FakeAudioHardware& a, FakeWorkspace& w) {
             threePlayers(a, w);
             // The application is known to the workspace from the start but has no audio object
             // until 50 is added, so the first tap excludes nothing.
             w.apps.push_back({7100, std::nullopt, "Late", "/usr/bin/late", 0});
           },
       .mode = viaCommandLine({"--capture-loopback", "--exclude-exe", "late"}),
       .stopAfterStatus = "",
       .whileRunning = changesWhileCapturing({[](FakeAudioHardware& a) { a.addProcessObject(50, 7100, "", true); }})});
  ASSERT_EQ(run.taps.size(), 1u);
  EXPECT_TRUE(run.taps[0].processes.empty());
  ASSERT_EQ(run.retaps.size(), 1u);
  EXPECT_EQ(run.retaps[0].processes, (std::vector<AudioObjectID>{50}));
}

// The new object 22 belongs to the captured bundle, yet without added applications the tap stays
// as made. The full second spent waiting for an update gives an unwanted one time to show.
TEST(ProcessTapCapture, ACaptureOfOneApplicationKeepsItsObjects) {
  const CaptureRun run = runCapture({.script = threePlayers,
                                     .mode = viaCommandLine({"--capture-app", "--bundle", "org.example.b"}),
                                     .stopAfterStatus = "",
                                     .whileRunning = changesWhileCapturing({[](FakeAudioHardware& a) {
                                       a.addProcessObject(22, 5002, "org.example.b", true);
                                     }})});
  ASSERT_EQ(run.taps.size(), 1u);
  EXPECT_EQ(run.taps[0].processes, (std::vector<AudioObjectID>{20, 21}));
  EXPECT_TRUE(run.retaps.empty());
}

TEST(ProcessTapCapture, LoopbackWithNothingToExcludeStillMakesTheTap) {
  // No script and so no process object at all, not even the child's own: the exclusion list is
  // empty, which still makes a valid global tap.
  const CaptureRun run = runCapture({.mode = viaCommandLine({"--capture-loopback"})});
  EXPECT_EQ(run.child.exitStatus, 0);
  ASSERT_EQ(run.taps.size(), 1u);
  EXPECT_TRUE(run.taps[0].processes.empty());
  EXPECT_EQ(run.lifecycle, kOrderlyLifecycle);
}

// Standard input at its end before the capture starts: every mode still says "capturing",
// then tears down in order.
TEST(CaptureModes, StopBeforeStartStillReportsCapturing) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string status;
    std::vector<std::string> lifecycle;
  };
  const Case cases[] = {
      {"app",
       {"--capture-app", "--pid", "50"},
       line("capturing", "Live macOS audio tap started", 50),
       kOrderlyLifecycle},
      {"loopback", {"--capture-loopback"}, line("capturing", "Live macOS audio tap started", 0), kOrderlyLifecycle},
      {"device",
       {"--capture-device", "--device-id", "mic"},
       line("capturing", "Live macOS input device capture started", 0),
       {"createIOProcIDWithBlock 40", "deviceStart 40 1", "deviceStop 40 1", "destroyIOProcID 40 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Player and microphone are both set up whatever the mode, so one script serves the three
    // cases. Input at its end needs no closing, hence the empty stop status.
    const CaptureRun run = runCapture({.script =
                                           [](auto& a, auto& w) {
                                             playerAt(a, w, 50, "b");
                                             a.addInputDevice(40, "mic", "Mic", {2}, 48000);
                                           },
                                       .mode = viaCommandLine(c.args),
                                       .stopAfterStatus = "",
                                       .stdinMode = ChildStdin::devNull});
    EXPECT_EQ(run.child.exitStatus, 0);
    EXPECT_EQ(run.statusLines, std::vector<std::string>{c.status});
    EXPECT_EQ(run.lifecycle, c.lifecycle);
  }
}

// What the block receives comes out of standard output at the requested rate and channels.
TEST(ProcessTapCapture, AudioFlowsToStandardOutput) {
  struct Case {
    const char* name;
    std::function<void(FakeAudioHardware&)> format;  // the tap's format as the service reports it
    std::int64_t rate, channels;
    std::vector<float> input;
    std::uint32_t inputChannels;
    std::vector<float> expected;
  };
  // Tap 100 does not exist yet when the script runs; its format is stored under the id the fake
  // will give it.
  auto tapRate = [](double rate) {
    return [rate](FakeAudioHardware& a) {
      AudioStreamBasicDescription f{};
      f.mSampleRate = rate;
      f.mChannelsPerFrame = 2;
      a.setBytes(100, kAudioTapPropertyFormat, &f, sizeof f);
    };
  };
  // With rate 0 the two stereo frames (1, 2) and (3, 4) go out as mono by keeping the first
  // channel, hence {1, 3}.
  const std::vector<Case> cases = {
      {"pass-through", tapRate(48000), 48000, 2, {0.5f, -0.5f, 0.25f, -0.25f}, 2, {0.5f, -0.5f, 0.25f, -0.25f}},
      {"unreadable format means 48000", [](FakeAudioHardware&) {}, 48000, 2, {1, 2, 3, 4}, 2, {1, 2, 3, 4}},
      {"rate 0 means 48000", tapRate(0), 48000, 1, {1, 2, 3, 4}, 2, {1, 3}},
      // The service delivers the rate asked for (the aggregate device's nominal rate can be
      // set): the samples pass through as they came, at 16000 Hz.
      {"the service converts",
       [&](FakeAudioHardware& a) {
         tapRate(48000)(a);
         a.setFloat64(200, kAudioDevicePropertyNominalSampleRate, 48000);
         // Settable is what lets the mode ask the aggregate device, 200, for 16000 Hz; with that
         // rate taken, the four samples need no conversion and keep their count.
         a.property(200, kAudioDevicePropertyNominalSampleRate).settable = true;
       },
       16000,
       2,
       {0.5f, -0.5f, 0.25f, -0.25f},
       2,
       {0.5f, -0.5f, 0.25f, -0.25f}},
      // Converted: four frames, each the mono value on both channels.
      {"upsampled mono to stereo", tapRate(24000), 48000, 2, {0, 1}, 1, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CaptureRun run = runCapture({.script =
                                           [&](FakeAudioHardware& a, FakeWorkspace& w) {
                                             playerAt(a, w, 60, "");
                                             c.format(a);
                                             deliverOnStart(a, {c.input}, c.inputChannels);
                                           },
                                       .mode = appMode(60, "", "", false, c.rate, c.channels),
                                       .stopAfterBytes = c.expected.size() * sizeof(float)});
    EXPECT_EQ(run.child.exitStatus, 0);
    // The upsampled case lists zeros only for their count: two mono frames at 24000 Hz become four
    // stereo frames at 48000, eight floats or 32 bytes.
    if (std::string(c.name) != "upsampled mono to stereo") {
      EXPECT_EQ(run.child.out, floatBytes(c.expected));
      continue;
    }
    // A converted block's frames are filtered values.
    ASSERT_EQ(run.child.out.size(), c.expected.size() * sizeof(float));
    std::vector<float> out(c.expected.size());
    std::memcpy(out.data(), run.child.out.data(), run.child.out.size());
    for (std::size_t f = 0; f < out.size(); f += 2) EXPECT_EQ(out[f], out[f + 1]) << f;
  }
}

}  // namespace
