// How a capture ends: promptly, with status 0, and without leaving its objects in the graph.

#include <thread>

#include "e2e_support.h"

namespace {

// The mode picks the player as well as the tool's arguments, and it decides how many tap sinks to
// expect: one for app and loopback, none for device.
enum class Mode { app, loopback, device };

// The text in what becomes the end of the test's name, so it must be unique in the list and hold
// only letters, digits and underscores.
struct StopCase {
  const char* what;
  Mode mode;
  StopBy stopBy;
};

class Stops : public GraphTest, public testing::WithParamInterface<StopCase> {};

TEST_P(Stops, EndWithinTwoHundredMillisecondsAndLeaveNothingBehind) {
  const auto& c = GetParam();
  auto player = c.mode == Mode::device ? startPlayer(tone(1000).mono().into("test-mic-feed")) : startPlayer(tone(440));
  ASSERT_TRUE(player);

  CaptureRequest request;
  switch (c.mode) {
    case Mode::app: request.args = {"--capture-app", "--pid", std::to_string(player->pid())}; break;
    case Mode::loopback: request.args = {"--capture-loopback"}; break;
    case Mode::device: request.args = {"--capture-device", "--device-id", "test-mic"}; break;
  }
  request.seconds = 0.8;
  request.stopBy = c.stopBy;
  // Filled by the callback while the tool still runs and read after runCapture returns; once the
  // tool has ended there would be no ids left to collect.
  std::vector<int> sinks, links, streams;
  request.whileCapturing = [&](pid_t tool) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto dump = pwDump();
    sinks = idsOf(tapSinks(dump));
    streams = idsOf(streamNodesOf(dump, tool));
    // A copy, so that sinks keeps its own count for the check below while links are looked up for
    // sinks and streams together.
    auto touching = sinks;
    touching.insert(touching.end(), streams.begin(), streams.end());
    links = linksTouching(dump, touching);
  };
  const auto capture = runCapture(request);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  EXPECT_EQ(capture.child.exitStatus, 0);
  // In the signal cases the tool must catch the signal and exit by itself; dying of it would show
  // here.
  EXPECT_EQ(capture.child.termSignal, 0);
  EXPECT_LT(capture.stopToEndMs, 200) << "from the stop request to the end";
  RecordProperty("stopToEndMs", std::to_string(capture.stopToEndMs));
  ASSERT_EQ(capture.statuses.size(), 1u) << capture.child.err;
  EXPECT_EQ(capture.statuses[0]["status"], "capturing");

  // What the capture had in the graph.
  EXPECT_EQ(sinks.size(), c.mode == Mode::device ? 0u : 1u);
  // Empty lists would let the check for leftovers pass without having looked for anything, so
  // streams and links must have been seen first.
  EXPECT_FALSE(streams.empty()) << "the tool's capture stream";
  EXPECT_FALSE(links.empty());
  // All of it is gone once the tool is.
  std::vector<int> left;
  // Objects may take a moment to leave the graph, so it is polled for up to 500 ms. The list is
  // rebuilt on each round, and a failure names only what the last dump still held.
  waitUntil(
      [&] {
        const auto dump = pwDump();
        left.clear();
        for (const auto& group : {sinks, links, streams})
          for (const int id : group)
            if (containsId(dump, id)) left.push_back(id);
        return left.empty() && tapSinks(dump).empty();
      },
      std::chrono::milliseconds(500));
  EXPECT_TRUE(left.empty()) << "objects left: " << testing::PrintToString(left);
}

INSTANTIATE_TEST_SUITE_P(Requests, Stops,
                         testing::Values(StopCase{"app_stdin_eof", Mode::app, StopBy::stdinEof},
                                         StopCase{"app_sigint", Mode::app, StopBy::sigint},
                                         StopCase{"app_sigterm", Mode::app, StopBy::sigterm},
                                         StopCase{"app_reader_closes_pipe", Mode::app, StopBy::closeReader},
                                         StopCase{"loopback_sigterm", Mode::loopback, StopBy::sigterm},
                                         StopCase{"loopback_stdin_eof", Mode::loopback, StopBy::stdinEof},
                                         StopCase{"device_stdin_eof", Mode::device, StopBy::stdinEof},
                                         StopCase{"device_reader_closes_pipe", Mode::device, StopBy::closeReader}),
                         [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.what); });

}  // namespace
