// Faults of the sound system during a capture: the capture goes on through what it can
// survive (the session manager or the PulseAudio-protocol server going away, the tapped
// stream destroyed), and reports what it cannot (the server gone, the captured device gone)
// with one error line and status 6, at once. Each test kills daemons of the private graph
// by pid and brings the graph back afterwards.

#include <cmath>
#include <thread>

#include "e2e_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const double kToneDb = 20 * std::log10(0.5 / std::sqrt(2.0));  // a sine of amplitude 0.5

enum class Fault {
  serverKilled,
  serverRestarted,
  sessionManagerKilled,
  sessionManagerRestarted,
  pulseKilled,
  sourceDestroyed
};
enum class Mode { app, appMuted, loopback, device };

struct FaultCase {
  Fault fault;
  Mode mode;
};

// What the host must see.
struct Outcome {
  bool goesOn = false;        // the capture runs on until it is stopped
  bool hearsTheTone = false;  // ... and still carries the player's tone
  std::string message;        // else: the error line's message (status 6)
};

Outcome expectedOutcome(const FaultCase& c) {
  switch (c.fault) {
    case Fault::serverKilled:
    case Fault::serverRestarted: return {false, false, "Lost the connection to the audio server"};
    case Fault::sessionManagerKilled:
    case Fault::sessionManagerRestarted:
    case Fault::pulseKilled: return {true, true, ""};
    case Fault::sourceDestroyed:
      // The device goes away; a tapped stream that goes leaves the capture running on silence.
      if (c.mode == Mode::device) return {false, false, "Audio input device disappeared: test-mic"};
      return {true, false, ""};
  }
  return {};
}

std::string name(Fault fault) {
  switch (fault) {
    case Fault::serverKilled: return "PipewireKilled";
    case Fault::serverRestarted: return "PipewireRestarted";
    case Fault::sessionManagerKilled: return "WireplumberKilled";
    case Fault::sessionManagerRestarted: return "WireplumberRestarted";
    case Fault::pulseKilled: return "PipewirePulseKilled";
    case Fault::sourceDestroyed: return "SourceDestroyed";
  }
  return "";
}

std::string name(Mode mode) {
  switch (mode) {
    case Mode::app: return "App";
    case Mode::appMuted: return "AppMuted";
    case Mode::loopback: return "Loopback";
    case Mode::device: return "Device";
  }
  return "";
}

// The node id of the player's playback stream, or of the microphone.
int nodeIdByName(const nlohmann::json& dump, const std::string& nodeName) {
  for (const auto& object : dump)
    if (object.value("type", "") == "PipeWire:Interface:Node" && object.contains("info") &&
        object["info"]["props"].value("node.name", "") == nodeName)
      return object.value("id", -1);
  return -1;
}

// Links the player to the microphone's feed by hand (a link that outlives the session manager,
// as a hardware device's would not need one). WirePlumber 0.4's link went with it; 0.5's
// stays. Either suspends the feed a moment after it has started (it reconfigures the nodes it
// finds, or the feed is idle), and the feed stays suspended until a link is made to it: made
// again while the feed is seen suspended, for a second and a half. True when the microphone
// then delivers to a recorder of PipeWire's own: WirePlumber 0.5 now and then leaves the
// microphone's loopback without a format after a restart, and it then delivers nothing to
// anyone.
bool linkFeedByHand() {
  const auto link = [] {
    runTool({"pw-link", "-d", "pw-play:output_MONO", "test-mic-feed:playback_MONO"});
    runTool({"pw-link", "pw-play:output_MONO", "test-mic-feed:playback_MONO"});
  };
  const auto feedSuspended = [] {
    for (const auto& object : pwDump())
      if (object.value("type", "") == "PipeWire:Interface:Node" && object.contains("info") &&
          object["info"]["props"].value("node.name", "") == "test-mic-feed")
        return object["info"].value("state", "") == "suspended";
    return false;
  };
  link();
  // The reference recorder is linked by hand and shapes its own ports: the session manager
  // may be gone.
  const std::string heard = scratchFolder() + "/microphone-reference.raw";
  BackgroundProcess recorder(
      {"pw-record", "-P",
       "{ node.name = e2e-mic-reference node.autoconnect = false adapter.auto-port-config = { mode = dsp } }",
       "--channels", "1", "--format", "f32", heard});
  const auto until = Clock::now() + milliseconds(1500);
  while (Clock::now() < until) {
    if (feedSuspended()) link();
    runTool({"pw-link", "test-mic:capture_MONO", "e2e-mic-reference:input_MONO"});
    std::this_thread::sleep_for(milliseconds(100));
  }
  std::error_code error;
  const auto before = std::filesystem::file_size(heard, error);
  std::this_thread::sleep_for(milliseconds(300));
  const auto after = std::filesystem::file_size(heard, error);
  return !error && after > before;
}

class Faults : public GraphTest, public testing::WithParamInterface<FaultCase> {
 protected:
  void TearDown() override {
    // The graph is whole again for the next test, whatever this one did to it. A session
    // manager started again (WirePlumber 0.4.13) never takes up the sinks that the server's
    // own configuration made (the test speakers) and links nothing to them: the next test
    // gets a new server, too.
    killGraphDaemon("pipewire");
    EXPECT_TRUE(restoreGraph());
    GraphTest::TearDown();
  }
};

TEST_P(Faults, AreSurvivedOrReportedAtOnce) {
  const FaultCase& c = GetParam();
  const Outcome expected = expectedOutcome(c);
  auto player = c.mode == Mode::device ? startPlayer(tone(1000).mono().into("test-mic-feed")) : startPlayer(tone(440));
  ASSERT_TRUE(player);
  const int playerPid = player->pid();

  CaptureRequest request;
  int capturingPid = 0;
  switch (c.mode) {
    case Mode::app:
    case Mode::appMuted:
      request.args = {"--capture-app", "--pid", std::to_string(playerPid)};
      if (c.mode == Mode::appMuted) request.args.push_back("--mute");
      capturingPid = playerPid;
      break;
    case Mode::loopback: request.args = {"--capture-loopback"}; break;
    case Mode::device: request.args = {"--capture-device", "--device-id", "test-mic"}; break;
  }
  // A capture that goes on is stopped once it has run on a while after the fault; one that
  // should end is stopped only if it fails to.
  request.seconds = expected.goesOn ? 2.2 : 4.0;
  request.timeout = milliseconds(12000);

  Clock::time_point faultAt{};
  Clock::time_point toneBackAt{};  // from when the tone is heard again: the fault, or the feed linked again
  bool microphoneDelivers = true;
  bool playerBroken = false;
  pid_t toolPid = 0;
  double cpuPerSecond = -1;  // the program's CPU after the fault, share of one core
  request.whileCapturing = [&](pid_t tool) {
    toolPid = tool;
    std::this_thread::sleep_for(milliseconds(600));
    faultAt = Clock::now();
    switch (c.fault) {
      case Fault::serverKilled: killGraphDaemon("pipewire"); break;
      case Fault::serverRestarted:
        killGraphDaemon("pipewire");
        startGraphDaemon("pipewire");
        break;
      case Fault::sessionManagerKilled: killGraphDaemon("wireplumber"); break;
      case Fault::sessionManagerRestarted:
        killGraphDaemon("wireplumber");
        startGraphDaemon("wireplumber");
        break;
      case Fault::pulseKilled: killGraphDaemon("pipewire-pulse"); break;
      case Fault::sourceDestroyed: {
        const auto dump = pwDump();
        int node = -1;
        if (c.mode == Mode::device) {
          node = nodeIdByName(dump, "test-mic");
        } else {
          const auto streams = streamNodesOf(dump, playerPid);
          if (!streams.empty()) node = streams[0].value("id", -1);
        }
        runTool({"pw-cli", "destroy", std::to_string(node)});
        break;
      }
    }
    // The session manager linked the player to the microphone's feed.
    if (c.mode == Mode::device && (c.fault == Fault::sessionManagerKilled || c.fault == Fault::sessionManagerRestarted))
      microphoneDelivers = linkFeedByHand();
    toneBackAt = Clock::now();
    // WirePlumber 0.5 started again now and then sets a new format on a moved player while it
    // runs, which PipeWire 1.4 refuses: the player's stream fails, and no one hears it again.
    if (c.fault == Fault::sessionManagerRestarted && c.mode == Mode::appMuted) {
      std::this_thread::sleep_for(milliseconds(300));
      for (const auto& node : streamNodesOf(pwDump(), playerPid))
        playerBroken = playerBroken || node["info"].value("state", "") == "error";
    }
    // The program's CPU while it runs on (or until it has ended, which it must within 1 s).
    const double before = cpuSecondsOf(tool);
    const auto from = Clock::now();
    double last = before;
    auto lastAt = from;
    while (Clock::now() - from < milliseconds(1000)) {
      const double now = cpuSecondsOf(tool);
      if (now < 0) break;
      last = now;
      lastAt = Clock::now();
      std::this_thread::sleep_for(milliseconds(20));
    }
    const double seconds = std::chrono::duration<double>(lastAt - from).count();
    if (before >= 0 && seconds > 0.2) cpuPerSecond = (last - before) / seconds;
  };
  const auto capture = runCapture(request);
  ASSERT_NE(capture.capturingAt, Clock::time_point{}) << capture.child.err;
  ASSERT_NE(faultAt, Clock::time_point{});
  ASSERT_FALSE(capture.child.timedOut) << capture.child.err;
  const double faultToEndMs = std::chrono::duration<double, std::milli>(capture.endedAt - faultAt).count();
  RecordProperty("faultToEndMs", std::to_string(faultToEndMs));
  RecordProperty("cpuShareAfterFault", std::to_string(cpuPerSecond));
  if (cpuPerSecond >= 0) {
    EXPECT_LT(cpuPerSecond, 0.05) << "the program spins after the fault";
  }

  ASSERT_GE(capture.statuses.size(), 1u);
  EXPECT_EQ(capture.statuses[0].value("status", ""), "capturing");
  RecordProperty("microphoneDeliversAfterFault", microphoneDelivers ? "yes" : "no");
  if (!microphoneDelivers && !capture.stopped) {
    // No recorder heard the microphone any more: a capture that did not go on says so, as it
    // would of a lost server, rather than run on writing nothing.
    EXPECT_EQ(capture.child.exitStatus, 6);
    ASSERT_EQ(capture.statuses.size(), 2u) << capture.child.err;
    EXPECT_EQ(capture.statuses[1].value("message", ""), "Lost the connection to the audio server");
  } else if (!expected.goesOn) {
    EXPECT_FALSE(capture.stopped) << "it ran on after the fault";
    EXPECT_EQ(capture.child.exitStatus, 6);
    EXPECT_LT(faultToEndMs, 1000) << "from the fault to the end";
    ASSERT_EQ(capture.statuses.size(), 2u) << capture.child.err;
    EXPECT_EQ(capture.child.err.substr(capture.child.err.find('\n') + 1),
              statusLine("error", expected.message, capturingPid));
  } else {
    EXPECT_TRUE(capture.stopped) << capture.child.err;
    EXPECT_EQ(capture.child.exitStatus, 0) << capture.child.err;
    EXPECT_EQ(capture.statuses.size(), 1u) << capture.child.err;
    // It stops as promptly as ever: a muted capture does not wait for a session manager
    // started again that leaves its streams alone. After a session manager fault, a muted
    // capture on PipeWire 1.4 took 100 to 165 ms to stop now and then (about one stop in five
    // when killed, on an idle machine too; the tap routing's own part of it 27 ms).
    RecordProperty("stopToEndMs", std::to_string(capture.stopToEndMs));
    const bool sessionManagerFault =
        c.fault == Fault::sessionManagerKilled || c.fault == Fault::sessionManagerRestarted;
    const double stopBoundMs = sessionManagerFault && c.mode == Mode::appMuted ? 250 : 100;
    EXPECT_LT(capture.stopToEndMs, stopBoundMs) << "from the stop request to the end";
    // The PCM kept its clock after the fault: no stall in its arrival longer than 150 ms, and
    // the samples keep up with the time. The audio's own gaps are held to 100 ms below; a late
    // arrival also counts the reader's wake-up. A session manager started again reconfigures
    // the drivers and the nodes it finds (WirePlumber suspends them to), and the graph (at
    // pw-play's quantum, 2048 frames = 42.7 ms) holds back their followers for a few cycles,
    // the speakers included: up to two or three with WirePlumber 0.4 and a muted capture's
    // sink, now and then five with 0.5, whose cycles the graph never runs.
    const bool restarted = c.fault == Fault::sessionManagerRestarted;
    const double cycleMs = 2048 * 1000.0 / 48000;
    const double faultSeconds = std::chrono::duration<double>(faultAt - capture.capturingAt).count();
    double longestStall = 0, previous = -1;
    for (const auto& [at, bytes] : capture.arrivals) {
      if (at < faultSeconds) continue;
      if (previous >= 0) longestStall = std::max(longestStall, at - previous);
      previous = at;
    }
    RecordProperty("longestStallMs", std::to_string(longestStall * 1000));
    EXPECT_LT(longestStall * 1000, restarted ? 6 * cycleMs : 150) << "the PCM stalled after the fault";
    EXPECT_NEAR(capture.bytesPerSecond, 48000.0 * 2 * sizeof(float),
                48000.0 * 2 * sizeof(float) * (restarted ? 0.1 : 0.05));
    // Both channels: each travels its own links, and a stalled one silences only its side.
    RecordProperty("playerFailedAfterFault", playerBroken ? "yes" : "no");
    for (int channel = 0; expected.hearsTheTone && !playerBroken && channel < 2; ++channel) {
      SCOPED_TRACE("channel " + std::to_string(channel));
      const auto all = channelOf(floatsOf(capture.pcm), 2, channel);
      const double toneSeconds = c.mode == Mode::device
                                     ? std::chrono::duration<double>(toneBackAt - capture.capturingAt).count()
                                     : faultSeconds;
      const std::size_t from = std::min(all.size(), static_cast<std::size_t>((toneSeconds + 0.05) * 48000));
      const std::vector<float> after(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
      const double frequency = c.mode == Mode::device ? 1000 : 440;
      // The microphone's feed was linked again by hand, a moment after the fault.
      const double gapMs = longestSilenceMs(after, 48000);
      RecordProperty("longestSilenceAfterFaultMs" + std::to_string(channel), std::to_string(gapMs));
      if (c.mode != Mode::device) {
        EXPECT_LE(gapMs, restarted ? 6 * cycleMs + 5 : 100) << "the tone was lost after the fault";
      }
      const std::size_t settle = std::min(after.size(), static_cast<std::size_t>(0.3 * 48000));
      const std::vector<float> settled(after.begin() + static_cast<std::ptrdiff_t>(settle), after.end());
      ASSERT_GT(settled.size(), 9600u);
      EXPECT_NEAR(zeroCrossingFrequency(settled, 48000), frequency, frequency * 0.01);
      if (c.mode != Mode::device) {
        EXPECT_NEAR(toneLevelDb(settled, 48000, frequency), kToneDb, 1.0);
      }
    }
  }
  // The microphone destroyed comes back with a new server.
  if (c.fault == Fault::sourceDestroyed && c.mode == Mode::device) killGraphDaemon("pipewire");
  ASSERT_TRUE(restoreGraph());
  expectNothingOfTheProgramLeft(toolPid);

  // A muted player plays into the speakers again once the capture has gone, even when the
  // session manager was restarted during the capture (one started again leaves the streams
  // it found alone, and links nothing to the test speakers, so no recorder could hear them:
  // the graph tells).
  if (c.mode == Mode::appMuted && c.fault == Fault::sessionManagerRestarted && !playerBroken) {
    const auto dump = pwDump();
    const int speakers = nodeIdByName(dump, "test-speakers");
    const auto streams = streamNodesOf(dump, playerPid);
    ASSERT_FALSE(streams.empty());
    int links = 0;
    for (const auto& object : dump)
      if (object.value("type", "") == "PipeWire:Interface:Link" && object.contains("info") &&
          object["info"].value("output-node-id", -1) == streams[0].value("id", -2) &&
          object["info"].value("input-node-id", -1) == speakers)
        ++links;
    EXPECT_EQ(links, 2) << "the muted player did not come back to the speakers";
  }
}

std::vector<FaultCase> allCases() {
  std::vector<FaultCase> cases;
  for (const Fault fault : {Fault::serverKilled, Fault::serverRestarted, Fault::sessionManagerKilled,
                            Fault::sessionManagerRestarted, Fault::sourceDestroyed})
    for (const Mode mode : {Mode::app, Mode::appMuted, Mode::loopback, Mode::device}) {
      cases.push_back({fault, mode});
    }
  // The PulseAudio-protocol server carries none of a native player's audio.
  cases.push_back({Fault::pulseKilled, Mode::app});
  cases.push_back({Fault::pulseKilled, Mode::loopback});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, Faults, testing::ValuesIn(allCases()),
                         [](const testing::TestParamInfo<FaultCase>& info) {
                           return name(info.param.fault) + "_" + name(info.param.mode);
                         });

}  // namespace
