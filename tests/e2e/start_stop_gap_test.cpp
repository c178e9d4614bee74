// Starting and stopping an unmuted capture cannot be heard: the speakers play the tapped
// application on without a break. A muted capture's return to the speakers is measured.

#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "e2e_support.h"

namespace {

using std::chrono::milliseconds;

class StartStopGap : public GraphTest {
 protected:
  // The speakers' monitor, recorded while `runs` captures of the player start and stop in
  // turn; the longest silent run after the recording settled, and how long the captures ran.
  struct Result {
    double longestSilenceMs = 0;
    double longestCaptureMs = 0;
  };
  Result acrossCaptures(const std::vector<std::string>& extraArgs, const std::vector<StopBy>& stops) {
    auto player = startPlayer(tone(440));
    EXPECT_TRUE(player);
    if (!player) return {};
    const std::string path = scratchFolder() + "/monitor.raw";
    Result result;
    {
      BackgroundProcess recorder({"pw-record", "-P", "{ stream.capture.sink = true }", "--target", "test-speakers",
                                  "--format", "f32", "--rate", "48000", "--channels", "2", "-"},
                                 BackgroundProcess::Options{{}, path, ""});
      waitUntil(
          [&] {
            struct stat info {};
            return ::stat(path.c_str(), &info) == 0 && info.st_size > 48000 * 8 / 5;
          },
          milliseconds(3000));
      for (const StopBy stopBy : stops) {
        CaptureRequest request;
        request.args = {"--capture-app", "--pid", std::to_string(player->pid())};
        request.args.insert(request.args.end(), extraArgs.begin(), extraArgs.end());
        request.seconds = 0.4;
        request.stopBy = stopBy;
        const auto capture = runCapture(request);
        EXPECT_TRUE(capture.stopped) << capture.child.err;
        EXPECT_EQ(capture.child.exitStatus, 0);
        result.longestCaptureMs =
            std::max(result.longestCaptureMs,
                     std::chrono::duration<double, std::milli>(capture.endedAt - capture.capturingAt).count());
        std::this_thread::sleep_for(milliseconds(300));
      }
      std::this_thread::sleep_for(milliseconds(300));
      recorder.stop(SIGINT);
    }
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    Recording recording;
    recording.samples = floatsOf(bytes);
    // Left out: the recorder's own first cycles.
    const auto left = recording.channel(0, 0.1);
    EXPECT_GT(left.size(), 48000u);
    result.longestSilenceMs = longestSilenceMs(left, 48000);
    return result;
  }
};

const std::vector<StopBy> kStops{StopBy::stdinEof, StopBy::stdinEof, StopBy::stdinEof, StopBy::stdinEof,
                                 StopBy::stdinEof, StopBy::sigterm,  StopBy::sigterm,  StopBy::sigterm,
                                 StopBy::sigterm,  StopBy::sigterm};

TEST_F(StartStopGap, AnUnmutedCaptureIsNotHeardStartingOrStopping) {
  const auto result = acrossCaptures({}, kStops);
  RecordProperty("longestSilenceMs", std::to_string(result.longestSilenceMs));
  std::cerr << "unmuted: longest silence " << result.longestSilenceMs << " ms\n";
  EXPECT_LE(result.longestSilenceMs, 5.0) << "a silent run on the speakers";
}

TEST_F(StartStopGap, AMutedCaptureGivesTheSpeakersBackPromptly) {
  const auto result = acrossCaptures({"--mute"}, {StopBy::stdinEof, StopBy::stdinEof, StopBy::sigterm});
  // The speakers are silent while the capture runs; what goes beyond that is the return.
  RecordProperty("longestSilenceMs", std::to_string(result.longestSilenceMs));
  RecordProperty("longestCaptureMs", std::to_string(result.longestCaptureMs));
  std::cerr << "muted: longest silence " << result.longestSilenceMs << " ms, longest capture "
            << result.longestCaptureMs << " ms\n";
  EXPECT_LT(result.longestSilenceMs, result.longestCaptureMs + 1000);
}

}  // namespace
