// --capture-app against real players: what is captured, in which format, and when.

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include "e2e_support.h"

namespace {

// Each value selects one way of naming the player on the command line: `--pid`, `--exe` or
// `--bundle`.
enum class Target { pid, exe, bundle };

struct TargetCase {
  // Doubles as the test's name suffix and the label in tone failures, so it must be unique among
  // the cases and hold only letters, digits and underscores, as GoogleTest requires.
  const char* what;
  bool viaPulse;
  Target by;
  const char* value;  // for --exe and --bundle
  const char* appId;  // the player's application.id, "" for none
};

class CaptureApp : public GraphTest, public testing::WithParamInterface<TargetCase> {};

// The player runs first and the speakers are recorded while it plays. That recording then supplies
// the level the capture must reach on each channel, so no fixed volume is assumed here.
TEST_P(CaptureApp, CarriesThePlayersToneAtItsLevel) {
  const auto& c = GetParam();
  PlayerOptions playerOptions = tone(440);
  if (c.viaPulse) playerOptions.pulse();
  // An empty `appId` skips `claiming`, so only the bundle cases set an `application.id` on the
  // player.
  if (*c.appId) playerOptions.claiming({{"application.id", c.appId}});
  auto player = startPlayer(playerOptions);
  ASSERT_TRUE(player);
  const auto reference = recordSpeakers(1.0);

  CaptureRequest request;
  request.args = {"--capture-app"};
  // Stays 0 for `--exe` and `--bundle`: the status line is expected to carry a pid only when the
  // caller gave one.
  int reportedPid = 0;
  switch (c.by) {
    case Target::pid:
      request.args.insert(request.args.end(), {"--pid", std::to_string(player->pid())});
      reportedPid = player->pid();
      break;
    case Target::exe: request.args.insert(request.args.end(), {"--exe", c.value}); break;
    case Target::bundle: request.args.insert(request.args.end(), {"--bundle", c.value}); break;
  }
  const auto capture = runCapture(request);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  EXPECT_EQ(capture.child.exitStatus, 0);
  // The whole of stderr is compared, so an extra warning or a second status line fails the test as
  // well.
  EXPECT_EQ(capture.child.err, statusLine("capturing", "Live macOS audio tap started", reportedPid));
  for (int channel = 0; channel < 2; ++channel) {
    // The request sets neither rate nor channels, so the output is read as 48000 Hz stereo, which
    // this test takes as the default format.
    expectTone(capturedChannel(capture, 2, channel, 48000), 48000, 440, rmsDb(reference.channel(channel, 0.2)),
               std::string(c.what) + ", channel " + std::to_string(channel));
  }
}

// The two bundle cases use the same player id. The second passes it in another case, so it passes
// only if the match ignores case.
INSTANTIATE_TEST_SUITE_P(Targets, CaptureApp,
                         testing::Values(TargetCase{"pid_of_pw_play", false, Target::pid, "", ""},
                                         TargetCase{"pid_of_paplay", true, Target::pid, "", ""},
                                         TargetCase{"exe_paplay", true, Target::exe, "paplay", ""},
                                         // pw-play runs /usr/bin/pw-cat: "pw-play" is its process name.
                                         TargetCase{"name_pw_play", false, Target::exe, "pw-play", ""},
                                         TargetCase{"app_id", false, Target::bundle, "org.example.E2eTone",
                                                    "org.example.E2eTone"},
                                         TargetCase{"app_id_other_case", false, Target::bundle, "ORG.example.e2etone",
                                                    "org.example.E2eTone"}),
                         [](const testing::TestParamInfo<TargetCase>& info) { return std::string(info.param.what); });

struct FormatCase {
  int rate;
  int channels;
};

class CaptureFormat : public GraphTest, public testing::WithParamInterface<FormatCase> {};

TEST_P(CaptureFormat, IsTheRequestedRateAndChannelCount) {
  const auto [rate, channels] = GetParam();
  auto player = startPlayer(tone(440));
  ASSERT_TRUE(player);
  const auto reference = recordSpeakers(1.0);

  CaptureRequest request;
  // The format is given twice: these arguments tell the program what to produce, and the request's
  // own fields below must hold the same numbers.
  request.args = {"--capture-app",      "--pid",      std::to_string(player->pid()), "--rate",
                  std::to_string(rate), "--channels", std::to_string(channels)};
  request.rate = rate;
  request.channels = channels;
  request.seconds = 2.5;
  const auto capture = runCapture(request);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  EXPECT_EQ(capture.child.exitStatus, 0);
  // Samples are 4-byte floats, so 44100 Hz mono gives 176400 bytes per second and 96000 Hz with 4
  // channels gives 1536000. The 2% margin allows 3528 and 30720 bytes either way, far less than a
  // missing channel or a wrong rate would cause.
  const double expected = static_cast<double>(rate) * channels * sizeof(float);
  EXPECT_NEAR(capture.bytesPerSecond, expected, expected * 0.02);
  RecordProperty("bytesPerSecond", std::to_string(capture.bytesPerSecond));
  for (int channel = 0; channel < channels; ++channel) {
    const auto samples = capturedChannel(capture, channels, channel, rate);
    // Only channels 0 and 1 have a speaker channel to compare with. In the 4-channel case,
    // channels 2 and 3 must be silent rather than copies of the first two; the mono case checks
    // channel 0 alone.
    if (channel < 2) {
      expectTone(samples, rate, 440, rmsDb(reference.channel(channel, 0.2)), "channel " + std::to_string(channel));
    } else {
      EXPECT_LT(rmsDb(samples), -120) << "channel " << channel << " of a stereo source is silent";
    }
  }
}

// The generated names read `44100Hz_1ch` and `96000Hz_4ch`.
INSTANTIATE_TEST_SUITE_P(Formats, CaptureFormat, testing::Values(FormatCase{44100, 1}, FormatCase{96000, 4}),
                         [](const testing::TestParamInfo<FormatCase>& info) {
                           return std::to_string(info.param.rate) + "Hz_" + std::to_string(info.param.channels) + "ch";
                         });

class CaptureAppTiming : public GraphTest {};

// Whether any thread of the process runs under a real-time policy (SCHED_FIFO or SCHED_RR).
bool hasRealTimeThread(pid_t pid) {
  // With an error code, opening the task directory of a process that has already gone gives an
  // empty loop, and so false, instead of an exception.
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    // The policy is field 41.
    const auto fields = procStatFields((task.path() / "stat").string());
    // Index 40 is field 41 counted from zero; 1 is SCHED_FIFO and 2 is SCHED_RR. The size check
    // skips a thread whose stat gave too few fields, as when it ended after being listed.
    if (fields.size() >= 41 && (fields[40] == "1" || fields[40] == "2")) return true;
  }
  return false;
}

// A node late in its cycle makes the whole graph miss it, so the speakers lose a cycle on a
// busy machine: the program's audio thread must be as real-time as the stack's own clients'.
// PipeWire 0.3's pw-record processes on a real-time thread (its real-time configuration); 1.4's
// processes on its main thread, while pw-loopback's data thread is real-time there.
TEST_F(CaptureAppTiming, ProcessesAudioOnARealTimeThreadWhereTheStacksToolsDo) {
  auto player = startPlayer(tone(440));
  ASSERT_TRUE(player);
  bool referenceRealTime = false;
  // One tool with a real-time thread is enough, hence the OR across both turns. Each process is
  // scoped to its turn, so neither is held while the program captures.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"pw-record", "--target", "test-speakers", "-P", "{ stream.capture.sink = true }", "-"},
        std::vector<std::string>{"pw-loopback", "-n", "e2e-reference"}}) {
    BackgroundProcess reference(argv);
    // The wait may simply time out, so its outcome is not used; the next line asks again and that
    // answer counts.
    waitUntil([&] { return hasRealTimeThread(reference.pid()); }, std::chrono::milliseconds(1500));
    referenceRealTime = referenceRealTime || hasRealTimeThread(reference.pid());
  }
  bool realTime = false;
  CaptureRequest request;
  request.args = {"--capture-app", "--pid", std::to_string(player->pid())};
  request.seconds = 1.0;
  request.whileCapturing = [&](pid_t program) {
    // The 800 ms limit is below the 1.0 s of capture requested, so the check can finish while the
    // program is still capturing.
    waitUntil([&] { return hasRealTimeThread(program); }, std::chrono::milliseconds(800));
    realTime = hasRealTimeThread(program);
  };
  const auto capture = runCapture(request);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  // The test passes on yes/yes and on no/no, so the report records which of the two it was.
  RecordProperty("the stack's tools real-time", referenceRealTime ? "yes" : "no");
  // Equality works both ways: a program with a real-time thread where neither tool has one fails
  // too.
  EXPECT_EQ(realTime, referenceRealTime);
}

TEST_F(CaptureAppTiming, WaitsForAPlayerThatStartsLater) {
  const std::string appId = "org.example.E2eLate";
  // Declared outside the callback so that the player outlives it and keeps playing during the
  // capture. It stays null if the callback never runs, which the assertion after the capture
  // detects.
  std::unique_ptr<BackgroundProcess> player;
  CaptureRequest request;
  request.args = {"--capture-app", "--bundle", appId};
  request.whileWaiting = [&](pid_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    player = startPlayer(tone(440).claiming({{"application.id", appId}}));
  };
  const auto capture = runCapture(request);
  ASSERT_TRUE(player);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  EXPECT_EQ(capture.child.exitStatus, 0);
  // Both lines are expected in this order, waiting before capturing.
  EXPECT_EQ(capture.child.err, statusLine("waiting", "Waiting for application audio session: " + appId, 0) +
                                   statusLine("capturing", "Live macOS audio tap started", 0));
  const auto samples = capturedChannel(capture, 2, 0, 48000);
  EXPECT_NEAR(zeroCrossingFrequency(samples, 48000), 440, 4.4);
  // No speaker recording can be made before the player exists, so the level is computed: a sine of
  // amplitude 0.5 has an RMS of 0.5/√2 ≈ 0.354, about -9.03 dB, give or take 1 dB.
  EXPECT_NEAR(rmsDb(samples), 20 * std::log10(0.5 / std::sqrt(2.0)), 1.0);
}

// An app id is matched ignoring case by Unicode's rules, for which the program opens ICU at
// the first text that is not plain ASCII.
TEST_F(CaptureAppTiming, AnAppIdMatchesInAnotherCaseBeyondAscii) {
  const std::string suffix = std::to_string(getpid());  // the other stack's suite runs it too
  auto player = startPlayer(tone(440).claiming({{"application.id", "org.example.\u03A9mega" + suffix}}));
  ASSERT_TRUE(player);
  CaptureRequest request;
  // U+03C9 is the small form of the player's U+03A9. Folding only A to Z would leave these two
  // unequal and find no player; the digits of the suffix have no case.
  request.args = {"--capture-app", "--bundle", "ORG.EXAMPLE.\u03C9MEGA" + suffix};
  request.timeout = std::chrono::milliseconds(8000);
  const auto capture = runCapture(request);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  EXPECT_EQ(capture.child.err, statusLine("capturing", "Live macOS audio tap started", 0));
  EXPECT_NEAR(rmsDb(capturedChannel(capture, 2, 0, 48000)), 20 * std::log10(0.5 / std::sqrt(2.0)), 1.0);
}

TEST_F(CaptureAppTiming, TapsEveryProcessOfTheAppId) {
  const std::string appId = "org.example.E2ePair";
  // Each player has its own frequency, so its share can be measured separately in the mix. The
  // third claims no app id and must stay out of the capture.
  auto first = startPlayer(tone(440).claiming({{"application.id", appId}}));
  auto second = startPlayer(tone(660).claiming({{"application.id", appId}}));
  auto stranger = startPlayer(tone(1320));
  ASSERT_TRUE(first && second && stranger);
  const auto reference = recordSpeakers(1.0).channel(0, 0.2);

  CaptureRequest request;
  request.args = {"--capture-app", "--bundle", appId};
  const auto capture = runCapture(request);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  const auto samples = capturedChannel(capture, 2, 0, 48000);
  // Both tones must be within 1 dB of their level at the speakers; tapping only one of the two
  // processes would lose the other's frequency.
  for (const double frequency : {440.0, 660.0}) {
    EXPECT_NEAR(toneLevelDb(samples, 48000, frequency), toneLevelDb(reference, 48000, frequency), 1.0)
        << frequency << " Hz";
  }
  // The speakers carry the stranger's tone too, so the limit is relative: 40 dB down is a
  // hundredth of its amplitude there. If it measured -9 dB at the speakers, the capture would have
  // to stay below -49 dB.
  EXPECT_LT(toneLevelDb(samples, 48000, 1320), toneLevelDb(reference, 48000, 1320) - 40)
      << "a player of another app was tapped too";
}

}  // namespace
