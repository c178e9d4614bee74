// One table of cases, run against both sound servers: the private PipeWire graph (the
// PipeWire backend) and the private PulseAudio server (the PulseAudio backend), with
// clients of the PulseAudio protocol that both speak (paplay, parec, pactl, libpulse-simple).

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "sound_server_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const double kToneDb = 20 * std::log10(0.5 / std::sqrt(2.0));  // a sine of amplitude 0.5
constexpr double kSilentDb = -70;
const auto kServers = testing::Values(Server::pipewire, Server::pulseaudio);

// A player into the test microphone's feed sink. On PipeWire a native one: its real-time data
// thread keeps the tone whole on a busy machine, where a PulseAudio-protocol player at 20 ms
// (served by pipewire-pulse's ordinary threads) misses a quantum now and then, on 1.4 in most
// blocks, which any recorder of the microphone hears (pw-record as much as the program). On
// PulseAudio a short latency keeps the feed sink from rendering seconds ahead, which holds up
// every new recorder of the microphone until it has caught up.
std::unique_ptr<BackgroundProcess> startMicrophoneFeed(Server server, int frequency) {
  if (server == Server::pipewire) return startPlayer(tone(frequency).mono().into("test-mic-feed"));
  return startPaPlayer({.frequency = frequency, .channels = 1, .device = "test-mic-feed", .latencyMs = 20});
}

// The frequency of a tone as the median over 100 ms blocks: a wrong rate shifts every block,
// a glitch of the player's on a busy machine only one.
double medianFrequency(const std::vector<float>& samples) {
  std::vector<double> frequencies;
  for (std::size_t at = 0; at + 4800 <= samples.size(); at += 4800)
    frequencies.push_back(
        zeroCrossingFrequency(std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                                 samples.begin() + static_cast<std::ptrdiff_t>(at + 4800)),
                              48000));
  if (frequencies.empty()) return 0;
  std::nth_element(frequencies.begin(), frequencies.begin() + static_cast<std::ptrdiff_t>(frequencies.size() / 2),
                   frequencies.end());
  return frequencies[frequencies.size() / 2];
}

void expectToneAt(const std::vector<float>& samples, double frequency, double db, const std::string& what) {
  ASSERT_GT(samples.size(), 4800u) << what << ": too few samples";
  EXPECT_NEAR(medianFrequency(samples), frequency, frequency * 0.01) << what;
  // The level of the whole: a glitch shifts a tone's phase, which a Goertzel level would
  // count as a loss of level.
  EXPECT_NEAR(rmsDb(samples), db, 1.0) << what;
}

// A tone's level among others over 100 ms blocks. A glitch (a phase jump when a recorder
// joins, a player missing a cycle on a busy machine) lowers the tone and raises the others in
// the blocks it falls in: a tone that must be heard is taken at the upper quartile of its
// blocks, one that must not be at their median.
double blockToneDb(const std::vector<float>& samples, double frequency, double quantile, int rate = 48000) {
  std::vector<double> levels = blockToneLevelsDb(samples, rate, frequency, 10);
  if (levels.empty()) return -400;
  const auto at = levels.begin() + static_cast<std::ptrdiff_t>(quantile * static_cast<double>(levels.size() - 1));
  std::nth_element(levels.begin(), at, levels.end());
  return *at;
}
double heardToneDb(const std::vector<float>& samples, double frequency, int rate = 48000) {
  return blockToneDb(samples, frequency, 0.75, rate);
}
double unheardToneDb(const std::vector<float>& samples, double frequency) {
  return blockToneDb(samples, frequency, 0.5);
}

// ---- listing ---------------------------------------------------------------------------

class BothListing : public testing::TestWithParam<Server> {
 protected:
  void SetUp() override { setUpServer(GetParam()); }
  void TearDown() override { expectNoTapLeft(); }
};

TEST_P(BothListing, PlayerActiveRecorderASessionMicrophoneDefaultNoMonitors) {
  auto player = startPaPlayer({});
  ASSERT_TRUE(player);
  // The libpulse-simple reader as the recorder (the player already is a pacat).
  BackgroundProcess recorder({CAT_E2E_PA_SIMPLE_RECORD, "test-mic", "1", "30"});
  ASSERT_TRUE(waitUntil(
      [&] {
        for (const auto& output : pactlList("source-outputs"))
          if (output["properties"].value("application.process.id", "") == std::to_string(recorder.pid())) return true;
        return false;
      },
      4000ms));

  ChildOptions options;
  options.stdinMode = ChildStdin::devNull;
  const auto r = runProgram({"--list"}, options);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto doc = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << r.out;
  EXPECT_TRUE(doc["supportsAppCapture"].get<bool>());

  const auto app = [&](pid_t pid) {
    for (const auto& a : doc["apps"])
      if (a["pid"] == pid) return a;
    return nlohmann::json();
  };
  ASSERT_FALSE(app(player->pid()).is_null()) << r.out;
  EXPECT_TRUE(app(player->pid())["hasActiveAudio"].get<bool>());
  EXPECT_TRUE(app(player->pid())["hasAudioSession"].get<bool>());
  ASSERT_FALSE(app(recorder.pid()).is_null()) << r.out;
  EXPECT_FALSE(app(recorder.pid())["hasActiveAudio"].get<bool>()) << "a recorder plays nothing";
  EXPECT_TRUE(app(recorder.pid())["hasAudioSession"].get<bool>());

  bool micSeen = false;
  for (const auto& device : doc["devices"]) {
    const std::string id = device["id"];
    EXPECT_FALSE(id.ends_with(".monitor")) << "a monitor listed: " << id;
    EXPECT_NE(id, "test-speakers");
    EXPECT_NE(id, "test-mic-feed");
    if (id != "test-mic") continue;
    micSeen = true;
    EXPECT_EQ(device["name"], "Test Microphone");
    EXPECT_EQ(device["channels"], 1);
    EXPECT_EQ(device["sampleRate"], 48000);
    EXPECT_TRUE(device["isDefault"].get<bool>());
  }
  EXPECT_TRUE(micSeen) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Servers, BothListing, kServers,
                         [](const testing::TestParamInfo<Server>& info) { return serverName(info.param); });

// ---- application capture, unmuted ------------------------------------------------------

enum class Target { pid, exe, appId };
constexpr const char* kAppId = "org.example.BothServersTone";

class BothCaptureApp : public testing::TestWithParam<std::tuple<Server, Target>> {
 protected:
  void SetUp() override { setUpServer(std::get<0>(GetParam())); }
  void TearDown() override { expectNoTapLeft(); }
};

TEST_P(BothCaptureApp, HearsTheToneWhileTheSpeakersStillDo) {
  auto player = startPaPlayer({.properties = {{"application.id", kAppId}}});
  ASSERT_TRUE(player);
  CaptureRequest request;
  request.args = {"--capture-app"};
  switch (std::get<1>(GetParam())) {
    case Target::pid: request.args.insert(request.args.end(), {"--pid", std::to_string(player->pid())}); break;
    case Target::exe: request.args.insert(request.args.end(), {"--exe", "paplay"}); break;
    case Target::appId: request.args.insert(request.args.end(), {"--bundle", kAppId}); break;
  }
  request.seconds = 2.0;
  Recording speakers;
  request.whileCapturing = [&](pid_t) {
    std::this_thread::sleep_for(300ms);
    speakers = recordSpeakerMonitor(1.0);
  };
  const auto capture = runCapture(request);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  EXPECT_EQ(capture.child.exitStatus, 0);
  ASSERT_EQ(capture.statuses.size(), 1u) << capture.child.err;
  EXPECT_EQ(capture.statuses[0]["status"], "capturing");
  expectToneAt(capturedChannel(capture, 2, 0, 48000), 440, kToneDb, "captured left");
  expectToneAt(capturedChannel(capture, 2, 1, 48000), 440, kToneDb, "captured right");
  expectToneAt(speakers.channel(0, 0.1), 440, kToneDb, "the speakers while tapped");
}

INSTANTIATE_TEST_SUITE_P(Servers, BothCaptureApp,
                         testing::Combine(kServers, testing::Values(Target::pid, Target::exe, Target::appId)),
                         [](const testing::TestParamInfo<std::tuple<Server, Target>>& info) {
                           const Target t = std::get<1>(info.param);
                           return serverName(std::get<0>(info.param)) + "_" +
                                  (t == Target::pid   ? "pid"
                                   : t == Target::exe ? "exe"
                                                      : "app_id");
                         });

// What an unmuted tap adds to what the listener hears: on PulseAudio the tapped stream then
// reaches the speakers through a loopback, whose delay shifts a click train on the speakers.
class BothTapDelay : public testing::TestWithParam<Server> {
 protected:
  void SetUp() override { setUpServer(GetParam()); }
  void TearDown() override { expectNoTapLeft(); }
};

// A 1 ms click every 250 ms, 20 s long.
std::string clickFile() {
  const std::string path = scratchFolder() + "/clicks.wav";
  const std::uint32_t frames = 48000 * 20;
  std::string data;
  for (std::uint32_t i = 0; i < frames; ++i) {
    const std::int16_t v = i % 12000 < 48 ? 20000 : 0;
    data.append(reinterpret_cast<const char*>(&v), 2).append(reinterpret_cast<const char*>(&v), 2);
  }
  const auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [](std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  std::ofstream(path, std::ios::binary) << "RIFF" << u32(36 + data.size()) << "WAVEfmt " << u32(16) << u16(1) << u16(2)
                                        << u32(48000) << u32(48000 * 4) << u16(4) << u16(16) << "data"
                                        << u32(data.size()) << data;
  return path;
}

TEST_P(BothTapDelay, ShiftsTheSpeakersOnlyByTheLoopbacksDelay) {
  BackgroundProcess player({"paplay", clickFile()});
  ASSERT_TRUE(waitUntil([&] { return !sinkInputsOf(player.pid()).empty(); }, 4000ms));
  Recording speakers;
  std::thread recorder([&] { speakers = recordSpeakerMonitor(4.0); });
  std::this_thread::sleep_for(1500ms);
  CaptureRequest request;
  request.args = {"--capture-app", "--pid", std::to_string(player.pid())};
  request.seconds = 2.0;
  const auto capture = runCapture(request);
  recorder.join();
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  // Where each click falls within the 250 ms period, against the first one.
  const auto left = speakers.channel(0);
  std::vector<double> shifts;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (std::abs(left[i]) < 0.3) continue;
    const long phase = static_cast<long>(i % 12000);
    if (shifts.empty()) shifts.push_back(phase);
    double shift = static_cast<double>(phase) - shifts.front();
    if (shift > 6000) shift -= 12000;
    if (shift < -6000) shift += 12000;
    shifts.push_back(shift / 48.0);
    i += 2400;
  }
  ASSERT_GT(shifts.size(), 12u) << "the clicks did not reach the speakers";
  shifts.erase(shifts.begin());
  const double added = shifts.back();
  std::cout << serverName(GetParam()) << ": the tap delays what the speakers play by " << added << " ms\n";
  testing::Test::RecordProperty("added delay on the speakers (ms)", std::to_string(added));
  // A figure to report rather than a rule: on PulseAudio the move may also skip what the old
  // sink had rendered ahead, and a loaded PipeWire graph may change its quantum meanwhile.
  EXPECT_LT(std::abs(added), 150);
  // No click went missing on the way: one every 250 ms.
  EXPECT_GE(shifts.size(), 15u);
}

INSTANTIATE_TEST_SUITE_P(Servers, BothTapDelay, kServers,
                         [](const testing::TestParamInfo<Server>& info) { return serverName(info.param); });

// ---- application capture, muted --------------------------------------------------------

class BothMute : public testing::TestWithParam<std::tuple<Server, StopBy>> {
 protected:
  void SetUp() override { setUpServer(std::get<0>(GetParam())); }
  void TearDown() override { expectNoTapLeft(); }
};

TEST_P(BothMute, SilentOnTheSpeakersAndBackWithinTwoSeconds) {
  auto player = startPaPlayer({});
  ASSERT_TRUE(player);
  CaptureRequest request;
  request.args = {"--capture-app", "--pid", std::to_string(player->pid()), "--mute"};
  request.seconds = 2.0;
  request.stopBy = std::get<1>(GetParam());
  Recording whileTapped;
  request.whileCapturing = [&](pid_t) {
    std::this_thread::sleep_for(300ms);
    whileTapped = recordSpeakerMonitor(1.0);
  };
  const auto capture = runCapture(request);
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  if (request.stopBy == StopBy::sigkill)
    EXPECT_EQ(capture.child.termSignal, SIGKILL);
  else
    EXPECT_EQ(capture.child.exitStatus, 0);
  EXPECT_LT(rmsDb(whileTapped.channel(0, 0.1)), kSilentDb) << "the speakers still played the tapped player";
  EXPECT_LT(rmsDb(whileTapped.channel(1, 0.1)), kSilentDb);
  expectToneAt(capturedChannel(capture, 2, 0, 48000), 440, kToneDb, "captured");

  // Back on the speakers' sink, within 2 s of the program's end.
  const bool back = waitUntil(
      [&] {
        const auto inputs = sinkInputsOf(player->pid());
        return !inputs.empty() && sinkName(inputs[0].value("sink", -1LL)) == "test-speakers";
      },
      2000ms);
  const double backMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - ended).count();
  EXPECT_TRUE(back) << "the player was not moved back to the speakers";
  std::cout << serverName(std::get<0>(GetParam())) << ": the player was back on the speakers " << backMs
            << " ms after the program ended\n";
  testing::Test::RecordProperty("back on the speakers after (ms)", static_cast<int>(backMs));
  expectNoTapLeft();
  expectToneAt(recordSpeakerMonitor(1.0).channel(0, 0.3), 440, kToneDb, "the speakers after the capture");
}

INSTANTIATE_TEST_SUITE_P(Servers, BothMute,
                         testing::Combine(kServers,
                                          testing::Values(StopBy::stdinEof, StopBy::sigterm, StopBy::sigkill)),
                         [](const testing::TestParamInfo<std::tuple<Server, StopBy>>& info) {
                           const StopBy s = std::get<1>(info.param);
                           return serverName(std::get<0>(info.param)) + "_" +
                                  (s == StopBy::stdinEof  ? "eof"
                                   : s == StopBy::sigterm ? "sigterm"
                                                          : "sigkill");
                         });

// ---- loopback --------------------------------------------------------------------------

class BothLoopback : public testing::TestWithParam<Server> {
 protected:
  void SetUp() override { setUpServer(GetParam()); }
  void TearDown() override { expectNoTapLeft(); }
};

TEST_P(BothLoopback, LeavesOutTheHostAndTakesAPlayerThatStartsLate) {
  auto host = startPaPlayer({.frequency = 660, .properties = {{"application.id", "com.corvanelle.pro"}}});
  ASSERT_TRUE(host);
  std::unique_ptr<BackgroundProcess> late;
  CaptureRequest request;
  request.args = {"--capture-loopback"};
  request.seconds = 2.5;
  request.whileCapturing = [&](pid_t) {
    std::this_thread::sleep_for(300ms);
    late = startPaPlayer({.frequency = 440});
    std::this_thread::sleep_for(1200ms);
  };
  const auto capture = runCapture(request);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  EXPECT_EQ(capture.child.exitStatus, 0);
  ASSERT_TRUE(late);
  EXPECT_EQ(capture.statuses.at(0)["pid"], 0);
  auto left = capturedChannel(capture, 2, 0, 48000);
  ASSERT_GT(left.size(), 48000u);
  const std::vector<float> end(left.end() - 38400, left.end());  // the last 0.8 s
  EXPECT_NEAR(zeroCrossingFrequency(end, 48000), 440, 4.4) << "the late player";
  EXPECT_NEAR(rmsDb(end), kToneDb, 1.0) << "the late player";
  EXPECT_LT(toneLevelDb(left, 48000, 660), -60) << "the host's player was captured";
}

// Streams that play on two sinks are both captured, and each sink still plays only its own.
// A player sent to the wrong sink would be heard there at its own level; what the server's
// recorders hear of the other sink's player is some 40 dB below it on a busy machine.
TEST_P(BothLoopback, EachSinkKeepsItsOwnStreams) {
  const double otherSinkDb = kToneDb - 25;
  auto onSpeakers = startPaPlayer({.frequency = 440});
  auto onFeed = startMicrophoneFeed(GetParam(), 660);
  ASSERT_TRUE(onSpeakers && onFeed);
  Recording speakers, microphone;
  {
    // Before any capture: the server's own recorders must carry each sink's player, and only
    // it, or the comparison below proves nothing (a glitching player spreads its tone over
    // the others).
    std::thread mic([&] { microphone = simpleRecord("test-mic", 1, 0.6); });
    speakers = recordSpeakerMonitor(0.6);
    mic.join();
    const auto carriesOnly = [&](const std::vector<float>& samples, double own, double other) {
      return blockToneDb(samples, own, 0.5) > kToneDb - 2.0 && unheardToneDb(samples, other) < otherSinkDb;
    };
    if (!carriesOnly(speakers.channel(0, 0.1), 440, 660) || !carriesOnly(microphone.channel(0, 0.1), 660, 440))
      GTEST_SKIP() << "the server's own recorders do not carry each sink's player cleanly";
  }
  CaptureRequest request;
  request.args = {"--capture-loopback"};
  request.seconds = 2.0;
  request.whileCapturing = [&](pid_t) {
    std::this_thread::sleep_for(300ms);
    std::thread mic([&] { microphone = simpleRecord("test-mic", 1, 1.0); });
    speakers = recordSpeakerMonitor(1.0);
    mic.join();
  };
  const auto capture = runCapture(request);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  const auto left = capturedChannel(capture, 2, 0, 48000);
  EXPECT_NEAR(heardToneDb(left, 440), kToneDb, 2.0) << "the player on the speakers, captured";
  EXPECT_NEAR(heardToneDb(left, 660), kToneDb, 2.0) << "the player on the other sink, captured";
  const auto heard = speakers.channel(0, 0.1), fed = microphone.channel(0, 0.1);
  EXPECT_NEAR(heardToneDb(heard, 440), kToneDb, 2.0) << "the speakers lost their player";
  EXPECT_LT(unheardToneDb(heard, 660), otherSinkDb) << "the speakers play the other sink's player";
  EXPECT_NEAR(heardToneDb(fed, 660), kToneDb, 2.0) << "the other sink lost its player";
  EXPECT_LT(unheardToneDb(fed, 440), otherSinkDb) << "the other sink plays the speakers' player";
}

// A stream whose pid claim names no process of this user is no application's: loopback still
// hears it, as the listener does.
TEST_P(BothLoopback, HearsAStreamThatIsNoApplications) {
  BackgroundProcess player({"paplay", "--property=application.process.id=999999", toneFile(550, 2)});
  ASSERT_TRUE(waitUntil([] { return !sinkInputsOf(999999).empty(); }, 4000ms));
  const double heardDb = heardToneDb(recordSpeakerMonitor(1.0).channel(0, 0.2), 550);
  ASSERT_GT(heardDb, kToneDb - 2.0) << "the player did not play";
  CaptureRequest request;
  request.args = {"--capture-loopback"};
  const auto capture = runCapture(request);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  EXPECT_NEAR(heardToneDb(capturedChannel(capture, 2, 0, 48000), 550), heardDb, 1.0);
}

// The host as a browser-based application is built: its sound comes from a helper child of
// the same executable, which starts to play after the capture did. It is the host all the
// same.
TEST_P(BothLoopback, LeavesOutAHostThatPlaysFromAHelperChild) {
  auto player = startPaPlayer({.frequency = 440});
  ASSERT_TRUE(player);
  CaptureRequest request;
  request.args = {"--capture-loopback"};
  request.seconds = 2.0;
  request.wrapper = {CAT_E2E_TONE_CLIENT, "660", "--run-with-helper"};
  Recording speakers;
  request.whileCapturing = [&](pid_t) { speakers = recordSpeakerMonitor(1.0); };
  const auto capture = runCapture(request);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  const auto heard = speakers.channel(0, 0.2);
  ASSERT_GT(heardToneDb(heard, 660), kToneDb - 2.0) << "the host's helper did not play";
  const auto samples = capturedChannel(capture, 2, 0, 48000, 0.8);
  EXPECT_NEAR(heardToneDb(samples, 440), heardToneDb(heard, 440), 1.0);
  EXPECT_LT(toneLevelDb(samples, 48000, 660), heardToneDb(heard, 660) - 40) << "the host's helper was captured";
}

// An effects chain made of the server's own modules (a null sink whose monitor a loopback
// plays on to the speakers): a player in it is heard once, not again from the loopback.
TEST_P(BothLoopback, HearsAPlayerInAChainOfModulesOnce) {
  const PactlModule sink("module-null-sink", {"sink_name=test-module-chain"});
  ASSERT_TRUE(sink.loaded());
  const PactlModule loopback("module-loopback",
                             {"source=test-module-chain.monitor", "sink=test-speakers", "latency_msec=20"});
  ASSERT_TRUE(loopback.loaded()) << "no chain";
  auto player = startPaPlayer({.frequency = 440, .device = "test-module-chain"});
  ASSERT_TRUE(player);
  // The loopback takes a moment to play what the chain gets.
  double heardDb = -400;
  waitUntil(
      [&] {
        heardDb = heardToneDb(recordSpeakerMonitor(0.5).channel(0, 0.1), 440);
        return heardDb > kToneDb - 3.0;
      },
      4000ms);
  CaptureRequest request;
  request.args = {"--capture-loopback"};
  const auto capture = runCapture(request);
  ASSERT_GT(heardDb, kToneDb - 3.0) << "the chain does not play on the speakers";
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  // At the player's own level: the server's loopback on the way to the speakers wanders by
  // about a dB (PulseAudio's adapts its rate), the sound twice would be 6 dB more.
  EXPECT_NEAR(heardToneDb(capturedChannel(capture, 2, 0, 48000), 440), kToneDb, 1.0) << "+6 dB is the sound twice";
}

INSTANTIATE_TEST_SUITE_P(Servers, BothLoopback, kServers,
                         [](const testing::TestParamInfo<Server>& info) { return serverName(info.param); });

// ---- rates -------------------------------------------------------------------------------

// A host's rate other than the server's 48 kHz: what lies above the lower Nyquist frequency
// does not fold back into the band, a conversion upwards leaves no image of the band, and
// what lies below arrives at its level. 16 kHz mono is speech recognition's.
enum class RateMode { app, loopback, device };
struct RateCase {
  RateMode mode;
  int rate;
  int channels;
  int inBand;     // Hz, within 0.5 dB of a capture at the server's rate
  int aboveBand;  // Hz, above the new Nyquist frequency: its alias at least 90 dB down; 0 none
  int image;      // Hz where an image of inBand would lie; 0 none
  int serverRate = 48000;
};
constexpr int kWitnessHz = 1000;

// The server at another rate for one test: PipeWire's graph forced to it, a PulseAudio
// server of its own started at it (and stopped again, the fixture's one used once more).
class ServerAtRate {
 public:
  ServerAtRate(Server server, int rate) : server_(server), rate_(rate) {
    if (rate == 48000) return;
    ChildOptions options;
    options.stdinMode = ChildStdin::devNull;
    options.timeout = 30000ms;
    if (server == Server::pipewire) {
      forced_ = runTool({"pw-metadata", "-n", "settings", "0", "clock.force-rate", std::to_string(rate)}, options)
                    .exitStatus == 0;
    } else {
      envFile_ = scratchFolder() + "/pulse-at-" + std::to_string(rate) + ".env";
      forced_ =
          runTool({"bash", CAT_E2E_PULSE_START, "--rate", std::to_string(rate), envFile_}, options).exitStatus == 0 &&
          loadEnvironmentFile(envFile_);
    }
  }
  ~ServerAtRate() {
    if (!forced_) return;
    ChildOptions options;
    options.stdinMode = ChildStdin::devNull;
    if (server_ == Server::pipewire) {
      runTool({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "0"}, options);
      EXPECT_TRUE(ServerAtRate(server_, 48000).runs()) << "the graph did not come back to 48000 Hz";
      return;
    }
    expectNoTapLeft();
    runTool({"bash", CAT_E2E_PULSE_STOP, envFile_}, options);
    useServer(Server::pulseaudio);
  }
  ServerAtRate(const ServerAtRate&) = delete;
  ServerAtRate& operator=(const ServerAtRate&) = delete;
  // The server runs at the rate: its microphone, which follows it, says so once it has run.
  // A device of the graph keeps the format it last ran at until it is suspended and runs again.
  bool runs() const {
    if (rate_ != 48000 && !forced_) return false;
    ChildOptions options;
    options.stdinMode = ChildStdin::devNull;
    if (server_ == Server::pipewire) {
      for (const auto& device : std::vector<std::vector<std::string>>{
               {"suspend-sink", "test-speakers"}, {"suspend-sink", "test-mic-feed"}, {"suspend-source", "test-mic"}})
        for (const char* flag : {"1", "0"}) pactl({device[0], device[1], flag});
      runTool({"timeout", "0.5", "pw-record", "--target", "test-mic", "-"}, options);
    }
    return waitUntil(
        [&] {
          const auto doc = nlohmann::json::parse(runProgram({"--list"}, options).out, nullptr, false);
          if (doc.is_discarded()) return false;
          for (const auto& device : doc["devices"])
            if (device["id"] == "test-mic") return device["sampleRate"] == rate_;
          return false;
        },
        5000ms);
  }

 private:
  Server server_;
  int rate_;
  bool forced_ = false;
  std::string envFile_;
};

// A file of these sines at the server's rate, the same on every channel: nothing is converted
// on the way in, whose artefacts the capture would be blamed for. One sine has the tone's
// amplitude, two half of it each.
std::string tonesFile(const std::vector<int>& tones, int channels, int rate) {
  std::string path = scratchFolder() + "/tones-" + std::to_string(rate) + "-" + std::to_string(channels);
  for (const int tone : tones) {
    path += '-';
    path += std::to_string(tone);
  }
  path += ".wav";
  if (fs::exists(path)) return path;
  std::vector<std::string> argv{
      "sox", "-n", "-r", std::to_string(rate), "-b", "16", "-c", std::to_string(tones.size()), path, "synth", "30"};
  std::string mix;
  for (std::size_t i = 0; i < tones.size(); ++i) {
    argv.insert(argv.end(), {"sine", std::to_string(tones[i])});
    if (i > 0) mix += ',';
    mix += std::to_string(i + 1);
  }
  argv.insert(argv.end(), {"vol", tones.size() == 1 ? "0.5" : "0.25", "remix"});
  for (int c = 0; c < channels; ++c) argv.push_back(mix);
  const auto r = runTool(argv);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  return path;
}

// A player of the file into the speakers, or into the microphone's feed.
std::unique_ptr<BackgroundProcess> playFile(Server server, bool intoMicrophone, const std::string& file) {
  if (!intoMicrophone) return startPaPlayer({.file = file});
  if (server == Server::pulseaudio) return startPaPlayer({.device = "test-mic-feed", .latencyMs = 20, .file = file});
  auto player =
      std::make_unique<BackgroundProcess>(std::vector<std::string>{"pw-play", "--target", "test-mic-feed", file});
  if (!waitForRunningStream(player->pid())) player.reset();
  return player;
}

class BothRates : public testing::TestWithParam<std::tuple<Server, RateCase>> {
 protected:
  void SetUp() override { setUpServer(std::get<0>(GetParam())); }
  void TearDown() override { expectNoTapLeft(); }
};

TEST_P(BothRates, KeepTheBandAndFoldNothingBack) {
  const auto [server, c] = GetParam();
  const ServerAtRate atRate(server, c.serverRate);
  if (c.serverRate != 48000) {
    ASSERT_TRUE(atRate.runs()) << serverName(server) << " does not run at " << c.serverRate << " Hz";
  }
  for (const int frequency : {c.inBand, c.aboveBand}) {
    if (frequency == 0) continue;
    SCOPED_TRACE(frequency);
    // The PulseAudio route of an unmuted tap plays through a module-loopback, whose own
    // adaptive resampler moves 7 kHz by up to 0.8 dB from run to run, and which on a busy
    // machine loses the player for much of a short capture; a muted tap moves the stream
    // straight into the tap sink. Loopback has no muted route: there the level in the band is
    // not checked (the program's filter is the one the muted route tests), what lies above it
    // and the images are.
    const bool pulseRoute = server == Server::pulseaudio && c.mode != RateMode::device;
    const bool levelChecked = !(pulseRoute && c.mode == RateMode::loopback);
    if (!levelChecked && frequency == c.inBand && c.image == 0) continue;
    // A tone above the band comes with one in it: the capture heard the player, so a missing
    // alias is the filter's doing.
    const bool microphone = c.mode == RateMode::device;
    const auto player =
        playFile(server, microphone,
                 frequency == c.aboveBand ? tonesFile({frequency, kWitnessHz}, microphone ? 1 : 2, c.serverRate)
                                          : tonesFile({frequency}, microphone ? 1 : 2, c.serverRate));
    ASSERT_TRUE(player);
    const auto reference = c.mode == RateMode::device ? simpleRecord("test-mic", 1, 0.7).channel(0, 0.2)
                                                      : recordSpeakerMonitor(0.7).channel(0, 0.2);
    const double playedDb = toneLevelDb(reference, 48000, frequency);
    const double witnessPlayedDb = toneLevelDb(reference, 48000, kWitnessHz);
    ASSERT_GT(playedDb, kToneDb - 15.0) << "the player did not play";
    CaptureRequest request;
    request.args =
        c.mode == RateMode::app ? std::vector<std::string>{"--capture-app", "--pid", std::to_string(player->pid())}
        : c.mode == RateMode::loopback ? std::vector<std::string>{"--capture-loopback"}
                                       : std::vector<std::string>{"--capture-device", "--device-id", "test-mic"};
    if (pulseRoute && c.mode == RateMode::app) request.args.push_back("--mute");
    request.args.insert(request.args.end(),
                        {"--rate", std::to_string(c.rate), "--channels", std::to_string(c.channels)});
    request.rate = c.rate;
    request.channels = c.channels;
    request.seconds = 1.1;
    const auto capture = runCapture(request);
    ASSERT_TRUE(capture.stopped) << capture.child.err;
    const auto samples = capturedChannel(capture, c.channels, 0, c.rate);
    ASSERT_GT(samples.size(), std::size_t(c.rate / 2));
    if (frequency == c.aboveBand) {
      // Heard at its level in one tenth of a second at least.
      const double witnessDb = blockToneDb(samples, kWitnessHz, 1.0, c.rate);
      ASSERT_GT(witnessDb, witnessPlayedDb - 3.0) << "the capture did not hear the player";
      EXPECT_LT(toneLevelDb(samples, c.rate, c.rate - frequency), playedDb - 90) << "folded back into the band";
    } else {
      if (c.image > 0) {
        EXPECT_LT(toneLevelDb(samples, c.rate, c.image), playedDb - 90) << "an image of the band";
      }
      if (!levelChecked) continue;
      // Against the same capture at the server's rate.
      CaptureRequest atServerRate = request;
      atServerRate.args.resize(atServerRate.args.size() - 4);
      atServerRate.args.insert(atServerRate.args.end(), {"--rate", std::to_string(c.serverRate)});
      atServerRate.rate = c.serverRate;
      atServerRate.channels = 2;
      const auto same = runCapture(atServerRate);
      ASSERT_TRUE(same.stopped) << same.child.err;
      const double capturedDb = toneLevelDb(capturedChannel(same, 2, 0, c.serverRate), c.serverRate, frequency);
      EXPECT_NEAR(capturedDb, playedDb, 2.0) << "at the server's rate";
      EXPECT_NEAR(toneLevelDb(samples, c.rate, frequency), capturedDb, 0.5);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, BothRates,
    testing::Combine(kServers, testing::Values(RateCase{RateMode::app, 16000, 1, 7000, 12000, 0},
                                               RateCase{RateMode::loopback, 16000, 1, 7000, 12000, 0},
                                               RateCase{RateMode::device, 16000, 1, 7000, 12000, 0},
                                               RateCase{RateMode::app, 44100, 2, 19000, 23000, 0},
                                               RateCase{RateMode::loopback, 44100, 2, 19000, 23000, 0},
                                               RateCase{RateMode::device, 44100, 1, 19000, 23000, 0},
                                               RateCase{RateMode::app, 96000, 2, 15000, 0, 33000},
                                               RateCase{RateMode::device, 96000, 1, 15000, 0, 33000},
                                               // The 15 kHz tone's image would lie at 29.1 kHz,
                                               // folded to 18.9 kHz.
                                               RateCase{RateMode::app, 48000, 2, 15000, 0, 18900, 44100},
                                               RateCase{RateMode::loopback, 48000, 2, 15000, 0, 18900, 44100},
                                               RateCase{RateMode::device, 48000, 1, 15000, 0, 18900, 44100})),
    [](const testing::TestParamInfo<std::tuple<Server, RateCase>>& info) {
      const RateCase& c = std::get<1>(info.param);
      return serverName(std::get<0>(info.param)) + "_" +
             (c.mode == RateMode::app        ? "app"
              : c.mode == RateMode::loopback ? "loopback"
                                             : "device") +
             "_" + std::to_string(c.rate) + (c.serverRate != 48000 ? "_from_" + std::to_string(c.serverRate) : "");
    });

// Every rate a host may ask for, from the lowest to the highest: as many frames a second, the
// tone at its pitch and level.
class BothRateRange : public testing::TestWithParam<Server> {
 protected:
  void SetUp() override { setUpServer(GetParam()); }
  void TearDown() override { expectNoTapLeft(); }
};

TEST_P(BothRateRange, EveryRateCarriesTheTone) {
  auto player = startPaPlayer({.frequency = 1000});
  ASSERT_TRUE(player);
  const double playedDb = toneLevelDb(recordSpeakerMonitor(1.0).channel(0, 0.2), 48000, 1000);
  for (const int rate : {8000, 11025, 22050, 32000, 88200, 176400, 192000}) {
    SCOPED_TRACE(rate);
    CaptureRequest request;
    request.args = {"--capture-loopback", "--rate", std::to_string(rate), "--channels", "1"};
    request.rate = rate;
    request.channels = 1;
    request.seconds = 1.0;
    const auto capture = runCapture(request);
    ASSERT_TRUE(capture.stopped) << capture.child.err;
    EXPECT_NEAR(capture.bytesPerSecond, rate * 4.0, rate * 4.0 * 0.05);
    const auto samples = capturedChannel(capture, 1, 0, rate);
    EXPECT_NEAR(zeroCrossingFrequency(samples, rate), 1000, 5);
    EXPECT_NEAR(heardToneDb(samples, 1000, rate), playedDb, 1.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, BothRateRange, kServers,
                         [](const testing::TestParamInfo<Server>& info) { return serverName(info.param); });

// ---- input devices ---------------------------------------------------------------------

struct DeviceCase {
  const char* what;
  std::vector<std::string> args;
};

class BothDevice : public testing::TestWithParam<std::tuple<Server, DeviceCase>> {
 protected:
  void SetUp() override { setUpServer(std::get<0>(GetParam())); }
};

TEST_P(BothDevice, CarriesTheMicrophonesTone) {
  auto feed = startMicrophoneFeed(std::get<0>(GetParam()), 1000);
  ASSERT_TRUE(feed);
  const auto reference = simpleRecord("test-mic", 1, 1.0).channel(0, 0.2);
  ASSERT_GT(reference.size(), 4800u);
  CaptureRequest request;
  request.args = {"--capture-device"};
  const auto& extra = std::get<1>(GetParam()).args;
  request.args.insert(request.args.end(), extra.begin(), extra.end());
  const auto capture = runCapture(request);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  EXPECT_EQ(capture.child.exitStatus, 0);
  EXPECT_EQ(capture.child.err, statusLine("capturing", "Live macOS input device capture started", 0));
  for (int channel = 0; channel < 2; ++channel)
    expectToneAt(capturedChannel(capture, 2, channel, 48000), 1000, rmsDb(reference),
                 "channel " + std::to_string(channel));
}

INSTANTIATE_TEST_SUITE_P(Servers, BothDevice,
                         testing::Combine(kServers, testing::Values(DeviceCase{"no_device_id", {}},
                                                                    DeviceCase{"default", {"--device-id", "default"}},
                                                                    DeviceCase{"uid", {"--device-id", "test-mic"}},
                                                                    DeviceCase{"name_in_other_case",
                                                                               {"--device-id", "TEST microphone"}})),
                         [](const testing::TestParamInfo<std::tuple<Server, DeviceCase>>& info) {
                           return serverName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).what;
                         });

// The desktop's default input may be a sink's monitor (a user's choice in the sound
// settings; WirePlumber 0.5's own when no microphone outranks the sinks): the listing shows
// that monitor as the default input, and "default" records it.
class BothDefaultMonitor : public testing::TestWithParam<Server> {
 protected:
  void SetUp() override {
    setUpServer(GetParam());
    ASSERT_EQ(setDefaultSource("test-speakers.monitor"), 0);
  }
  // The microphone is the default again, also in what the session manager saved: it restores
  // that after a restart (WirePlumber 0.5 falls back to the choices before it when the choice
  // is taken away, so the microphone stays the choice).
  void TearDown() override {
    EXPECT_EQ(setDefaultSource("test-mic"), 0);
    if (GetParam() == Server::pipewire) {
      EXPECT_TRUE(waitForSavedDefaultSource("test-mic"));
    }
  }
  static bool waitForSavedDefaultSource(const std::string& name) {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (!state) return true;
    const auto saved = fs::path(state) / "wireplumber" / "default-nodes";
    return waitUntil(
        [&] {
          std::ifstream file(saved);
          std::string line;
          while (std::getline(file, line))
            if (line == "default.configured.audio.source=" + name) return true;
          return false;
        },
        3000ms);
  }
  static int setDefaultSource(const std::string& name) {
    ChildOptions options;
    options.stdinMode = ChildStdin::devNull;
    options.timeout = 5000ms;
    if (runTool({"pactl", "set-default-source", name}, options).exitStatus != 0) return 1;
    return waitForDefaultSource(name);
  }
  static int waitForDefaultSource(const std::string& name) {
    ChildOptions options;
    options.stdinMode = ChildStdin::devNull;
    options.timeout = 5000ms;
    // The session manager takes the choice up a moment later on PipeWire.
    return waitUntil(
               [&] {
                 return runTool({"pactl", "get-default-source"}, options).out == name + "\n";
               },
               3000ms)
               ? 0
               : 2;
  }
};

TEST_P(BothDefaultMonitor, IsListedAsTheDefaultInputAndRecordedAsDefault) {
  auto player = startPaPlayer({.frequency = 660});
  ASSERT_TRUE(player);
  ChildOptions options;
  options.stdinMode = ChildStdin::devNull;
  nlohmann::json listed;
  // The default metadata reaches the program's view with the next change of the graph.
  waitUntil(
      [&] {
        const auto doc = nlohmann::json::parse(runProgram({"--list"}, options).out, nullptr, false);
        listed = nlohmann::json();
        if (doc.is_discarded()) return false;
        for (const auto& device : doc["devices"])
          if (device["isDefault"].get<bool>()) listed = device;
        return !listed.is_null();
      },
      3000ms);
  ASSERT_FALSE(listed.is_null()) << "no default input listed";
  EXPECT_EQ(listed["id"], "test-speakers.monitor");
  EXPECT_EQ(listed["name"], "Monitor of Test Speakers");
  EXPECT_EQ(listed["channels"], 2);

  for (const std::string id : {"default", "test-speakers.monitor"}) {
    SCOPED_TRACE(id);
    CaptureRequest request;
    request.args = {"--capture-device", "--device-id", id};
    const auto capture = runCapture(request);
    ASSERT_TRUE(capture.stopped) << capture.child.err;
    EXPECT_EQ(capture.child.exitStatus, 0);
    EXPECT_EQ(capture.child.err, statusLine("capturing", "Live macOS input device capture started", 0));
    for (int channel = 0; channel < 2; ++channel)
      expectToneAt(capturedChannel(capture, 2, channel, 48000), 660, kToneDb, "channel " + std::to_string(channel));
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, BothDefaultMonitor, kServers,
                         [](const testing::TestParamInfo<Server>& info) { return serverName(info.param); });

// ---- stops and exit statuses -----------------------------------------------------------

class BothStops : public testing::TestWithParam<std::tuple<Server, StopBy>> {
 protected:
  void SetUp() override { setUpServer(std::get<0>(GetParam())); }
  void TearDown() override { expectNoTapLeft(); }
};

TEST_P(BothStops, EndPromptlyWithStatusZero) {
  auto player = startPaPlayer({});
  ASSERT_TRUE(player);
  CaptureRequest request;
  request.args = {"--capture-app", "--pid", std::to_string(player->pid())};
  request.seconds = 0.5;
  request.stopBy = std::get<1>(GetParam());
  const auto capture = runCapture(request);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  EXPECT_EQ(capture.child.exitStatus, 0);
  EXPECT_EQ(capture.child.termSignal, 0);
  EXPECT_LT(capture.stopToEndMs, 1000);
  ASSERT_EQ(capture.statuses.size(), 1u) << capture.child.err;
}

INSTANTIATE_TEST_SUITE_P(Servers, BothStops,
                         testing::Combine(kServers, testing::Values(StopBy::sigint, StopBy::closeReader)),
                         [](const testing::TestParamInfo<std::tuple<Server, StopBy>>& info) {
                           return serverName(std::get<0>(info.param)) + "_" +
                                  (std::get<1>(info.param) == StopBy::sigint ? "sigint" : "reader_closed");
                         });

class BothErrors : public testing::TestWithParam<Server> {
 protected:
  void SetUp() override { setUpServer(GetParam()); }
};

TEST_P(BothErrors, AnUnknownDeviceIsStatusTwo) {
  ChildOptions options;
  options.stdinMode = ChildStdin::openPipe;  // as a host runs it: the error comes before any stop
  const auto r = runProgram({"--capture-device", "--device-id", "No Such Mic"}, options);
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, statusLine("error", "Audio input device not found: No Such Mic", 0));
  const auto line = nlohmann::json::parse(r.err, nullptr, false);
  ASSERT_FALSE(line.is_discarded());
  EXPECT_EQ(line["status"], "error");
  EXPECT_EQ(line["pid"], 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, BothErrors, kServers,
                         [](const testing::TestParamInfo<Server>& info) { return serverName(info.param); });

// ---- several applications, and applications left out --------------------------------------

// Three players a capture chooses from, each at the tone's level on its own frequency: A by its
// app id, B by its pid, C by neither.
struct ThreePlayers {
  std::unique_ptr<BackgroundProcess> a, b, c;
};
ThreePlayers startThreePlayers() {
  return {startPaPlayer({.frequency = 440, .properties = {{"application.id", "org.example.PlayerA"}}}),
          startPaPlayer({.frequency = 660}), startPaPlayer({.frequency = 1000})};
}
std::vector<float> lastSeconds(const std::vector<float>& samples, double seconds) {
  const auto keep = std::min(samples.size(), static_cast<std::size_t>(seconds * 48000));
  return {samples.end() - static_cast<std::ptrdiff_t>(keep), samples.end()};
}
std::vector<float> mono(const CaptureResult& capture, double skipSeconds = 0) {
  std::vector<float> left = capturedChannel(capture, 2, 0, 48000);
  const auto skip = std::min(left.size(), static_cast<std::size_t>(skipSeconds * 48000));
  return {left.begin() + static_cast<std::ptrdiff_t>(skip), left.end()};
}

// Muted and stopped by SIGTERM or SIGKILL: each application back where it played.
class BothSeveralAppsStops : public testing::TestWithParam<std::tuple<Server, StopBy>> {
 protected:
  void SetUp() override { setUpServer(std::get<0>(GetParam())); }
  void TearDown() override { expectNoTapLeft(); }
};

TEST_P(BothSeveralAppsStops, MutedTogetherAndEachBackWhereItPlayed) {
  ThreePlayers players = startThreePlayers();
  ASSERT_TRUE(players.a && players.b && players.c);
  CaptureRequest request;
  request.args = {
      "--capture-app", "--pid", std::to_string(players.a->pid()), "--add-pid", std::to_string(players.b->pid()),
      "--mute"};
  request.seconds = 1.5;
  request.stopBy = std::get<1>(GetParam());
  const auto capture = runCapture(request);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  for (const auto& player : {players.a.get(), players.b.get()})
    EXPECT_TRUE(waitUntil(
        [&] {
          const auto inputs = sinkInputsOf(player->pid());
          return !inputs.empty() && sinkName(inputs[0].value("sink", -1LL)) == "test-speakers";
        },
        2000ms))
        << "a player was not moved back to the speakers";
  expectNoTapLeft();
  const std::vector<float> after = recordSpeakerMonitor(1.0).channel(0, 0.3);
  for (int frequency : {440, 660, 1000}) EXPECT_NEAR(heardToneDb(after, frequency), kToneDb, 1.0) << frequency;
}

INSTANTIATE_TEST_SUITE_P(Stops, BothSeveralAppsStops,
                         testing::Combine(kServers, testing::Values(StopBy::sigterm, StopBy::sigkill)),
                         [](const testing::TestParamInfo<std::tuple<Server, StopBy>>& info) {
                           return serverName(std::get<0>(info.param)) + "_" +
                                  (std::get<1>(info.param) == StopBy::sigterm ? "sigterm" : "sigkill");
                         });

class BothSeveralApps : public testing::TestWithParam<std::tuple<Server, bool>> {
 protected:
  void SetUp() override { setUpServer(std::get<0>(GetParam())); }
  void TearDown() override { expectNoTapLeft(); }
};

TEST_P(BothSeveralApps, TwoTogetherAtTheirLevelsAndAThirdLeftOut) {
  const bool muted = std::get<1>(GetParam());
  ThreePlayers players = startThreePlayers();
  ASSERT_TRUE(players.a && players.b && players.c);
  CaptureRequest request;
  request.args = {"--capture-app", "--bundle", "org.example.PlayerA", "--add-pid", std::to_string(players.b->pid())};
  if (muted) request.args.push_back("--mute");
  request.seconds = 2.0;
  Recording speakers;
  request.whileCapturing = [&](pid_t) {
    std::this_thread::sleep_for(300ms);
    speakers = recordSpeakerMonitor(1.0);
  };
  const auto capture = runCapture(request);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  EXPECT_EQ(capture.child.exitStatus, 0);
  ASSERT_EQ(capture.statuses.size(), 1u) << capture.child.err;
  EXPECT_EQ(capture.statuses[0]["status"], "capturing");
  const std::vector<float> captured = mono(capture, 0.2);
  // The last 0.8 s: what PulseAudio's sinks rendered ahead is lost when a stream is moved.
  const std::vector<float> end = lastSeconds(captured, 0.8);
  EXPECT_NEAR(heardToneDb(end, 440), kToneDb, 1.0) << "A, by its app id";
  EXPECT_NEAR(heardToneDb(end, 660), kToneDb, 1.0) << "B, by its pid";
  EXPECT_LT(unheardToneDb(captured, 1000), kSilentDb + 10) << "C was captured";
  const std::vector<float> heard = speakers.channel(0, 0.1);
  if (muted) {
    EXPECT_LT(unheardToneDb(heard, 440), kSilentDb + 10) << "A still on the speakers";
    EXPECT_LT(unheardToneDb(heard, 660), kSilentDb + 10) << "B still on the speakers";
  } else {
    EXPECT_NEAR(heardToneDb(heard, 440), kToneDb, 1.0) << "A on the speakers";
    EXPECT_NEAR(heardToneDb(heard, 660), kToneDb, 1.0) << "B on the speakers";
  }
  EXPECT_NEAR(heardToneDb(heard, 1000), kToneDb, 1.0) << "C on the speakers";
  expectNoTapLeft();
  // Each one back where it played.
  const std::vector<float> after = recordSpeakerMonitor(1.0).channel(0, 0.3);
  for (int frequency : {440, 660, 1000}) EXPECT_NEAR(heardToneDb(after, frequency), kToneDb, 1.0) << frequency;
}

INSTANTIATE_TEST_SUITE_P(Servers, BothSeveralApps, testing::Combine(kServers, testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<Server, bool>>& info) {
                           return serverName(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "_muted" : "_unmuted");
                         });

class BothAddedApps : public testing::TestWithParam<Server> {
 protected:
  void SetUp() override { setUpServer(GetParam()); }
  void TearDown() override { expectNoTapLeft(); }
};

TEST_P(BothAddedApps, ALateJoinerAndOneThatExitsAndComesBack) {
  auto first = startPaPlayer({.frequency = 440});
  ASSERT_TRUE(first);
  const std::vector<std::pair<std::string, std::string>> late = {{"application.id", "org.example.Late"}};
  std::unique_ptr<BackgroundProcess> joiner;
  CaptureRequest request;
  request.args = {"--capture-app", "--pid", std::to_string(first->pid()), "--add-bundle", "org.example.Late"};
  request.seconds = 3.5;
  request.whileCapturing = [&](pid_t) {
    std::this_thread::sleep_for(300ms);
    joiner = startPaPlayer({.frequency = 660, .properties = late});
    std::this_thread::sleep_for(900ms);
    joiner.reset();
    std::this_thread::sleep_for(500ms);
    joiner = startPaPlayer({.frequency = 660, .properties = late});
  };
  const auto capture = runCapture(request);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  EXPECT_EQ(capture.child.exitStatus, 0);
  const std::vector<float> captured = mono(capture);
  ASSERT_GT(captured.size(), 3u * 48000);
  // The joiner's tone block by block (100 ms): heard, then silent once it exits, then heard
  // again to the end; each join within 0.5 s of its start (transitional blocks aside).
  std::string runs;
  int firstHeard = -1, silentBlocks = 0;
  const std::vector<double> levels = blockToneLevelsDb(captured, 48000, 660, 10);
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const char kind = levels[i] > kToneDb - 3 ? 'h' : levels[i] < kSilentDb ? 's' : 0;
    if (kind == 'h' && firstHeard < 0) firstHeard = static_cast<int>(i);
    if (kind == 's' && firstHeard >= 0) ++silentBlocks;
    if (kind != 0 && (runs.empty() || runs.back() != kind)) runs += kind;
  }
  std::string trace;
  for (double level : levels) trace += std::to_string(static_cast<int>(level)) + " ";
  EXPECT_EQ(runs.substr(runs.find('h') == std::string::npos ? 0 : runs.find('h')), "hsh") << trace;
  EXPECT_LE(firstHeard, 8) << "the first join, 0.3 s into the capture: " << trace;
  EXPECT_LE(silentBlocks, 10) << "0.5 s away, then back within 0.5 s: " << trace;
  EXPECT_GT(levels.back(), kToneDb - 3) << trace;
  EXPECT_NEAR(heardToneDb(captured, 440), kToneDb, 1.0) << "the first target throughout";
}

TEST_P(BothAddedApps, AnApplicationNamedTwiceIsCapturedOnce) {
  auto player = startPaPlayer({.frequency = 440, .properties = {{"application.id", "org.example.Twice"}}});
  ASSERT_TRUE(player);
  CaptureRequest request;
  request.args = {"--capture-app", "--pid", std::to_string(player->pid()), "--add-bundle", "org.example.Twice",
                  "--add-exe",     "paplay"};
  const auto capture = runCapture(request);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  expectToneAt(capturedChannel(capture, 2, 0, 48000), 440, kToneDb, "at its own level, not twice it");
}

INSTANTIATE_TEST_SUITE_P(Servers, BothAddedApps, kServers,
                         [](const testing::TestParamInfo<Server>& info) { return serverName(info.param); });

class BothLoopbackExclusions : public testing::TestWithParam<Server> {
 protected:
  void SetUp() override { setUpServer(GetParam()); }
  void TearDown() override { expectNoTapLeft(); }
};

TEST_P(BothLoopbackExclusions, LeavesOutTwoOfFourPlayersOneOfThemStartingLate) {
  ThreePlayers players = startThreePlayers();
  ASSERT_TRUE(players.a && players.b && players.c);
  std::unique_ptr<BackgroundProcess> late;
  CaptureRequest request;
  request.args = {"--capture-loopback", "--exclude-pid", std::to_string(players.b->pid()), "--exclude-bundle",
                  "org.example.LateLeftOut"};
  request.seconds = 2.5;
  request.whileCapturing = [&](pid_t) {
    std::this_thread::sleep_for(300ms);
    late = startPaPlayer({.frequency = 1500, .properties = {{"application.id", "org.example.LateLeftOut"}}});
    std::this_thread::sleep_for(1200ms);
  };
  const auto capture = runCapture(request);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  EXPECT_EQ(capture.child.exitStatus, 0);
  ASSERT_TRUE(late);
  const std::vector<float> captured = mono(capture, 0.2);
  EXPECT_NEAR(heardToneDb(captured, 440), kToneDb, 1.0) << "A";
  // What PulseAudio's sinks rendered ahead is lost when a stream is moved: a stream that
  // started just before the capture may be missing from its first second (on PipeWire it is
  // there from the start). The levels are taken over the last 0.8 s.
  const std::vector<float> end = lastSeconds(captured, 0.8);
  EXPECT_NEAR(heardToneDb(end, 440), kToneDb, 1.0) << "A";
  EXPECT_NEAR(heardToneDb(end, 1000), kToneDb, 1.0) << "C";
  EXPECT_LT(unheardToneDb(captured, 660), kSilentDb + 10) << "B, left out by pid";
  EXPECT_LT(unheardToneDb(captured, 1500), kSilentDb + 10) << "the late one, left out by app id";
}

INSTANTIATE_TEST_SUITE_P(Servers, BothLoopbackExclusions, kServers,
                         [](const testing::TestParamInfo<Server>& info) { return serverName(info.param); });

}  // namespace
