// Standard output and standard error that fail or are missing: a full disk is an error with
// status 7 in every mode, a reader that went away ends a capture in order, and a closed
// standard error changes nothing but that no one reads the status lines.

#include <chrono>
#include <filesystem>
#include <thread>

#include "e2e_support.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

enum class Mode { app, loopback, device };

struct Source {
  std::unique_ptr<BackgroundProcess> player;
  std::vector<std::string> args;
  std::string capturing;  // the "capturing" line
  double frequency = 0;   // of the tone the capture hears
};

Source startSource(Mode mode) {
  Source s;
  if (mode == Mode::device) {
    s.player = startPlayer(tone(1000).mono().into("test-mic-feed"));
    s.args = {"--capture-device", "--device-id", "test-mic"};
    s.capturing = statusLine("capturing", "Live macOS input device capture started", 0);
    s.frequency = 1000;
    return s;
  }
  s.player = startPlayer(tone(440));
  s.frequency = 440;
  if (mode == Mode::app && s.player) {
    const std::string pid = std::to_string(s.player->pid());
    s.args = {"--capture-app", "--pid", pid};
    s.capturing = statusLine("capturing", "Live macOS audio tap started", s.player->pid());
  } else {
    s.args = {"--capture-loopback"};
    s.capturing = statusLine("capturing", "Live macOS audio tap started", 0);
  }
  return s;
}

std::string modeName(const testing::TestParamInfo<Mode>& info) {
  switch (info.param) {
    case Mode::app: return "app";
    case Mode::loopback: return "loopback";
    case Mode::device: return "device";
  }
  return "";
}

class CaptureOutputFaults : public GraphTest, public testing::WithParamInterface<Mode> {};

TEST_P(CaptureOutputFaults, FullStandardOutputIsAnErrorWithStatusSeven) {
  const Source source = startSource(GetParam());
  ASSERT_TRUE(source.player);
  ChildOptions options;
  options.stdoutPath = "/dev/full";  // standard input stays open: only the failed write ends it
  const auto r = runProgram(source.args, options);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 7);
  const std::string message = "Could not write audio to standard output: No space left on device";
  EXPECT_EQ(r.err, source.capturing + statusLine("error", message, 0));
  const auto lines = statusLines(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines[1], json({{"type", "status"}, {"status", "error"}, {"message", message}, {"pid", 0}}));
}

TEST_P(CaptureOutputFaults, ReaderGoneBeforeTheFirstWriteIsAnOrdinaryStop) {
  const Source source = startSource(GetParam());
  ASSERT_TRUE(source.player);
  ChildOptions options;
  options.stdoutReaderGone = true;
  const auto r = runProgram(source.args, options);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.termSignal, 0);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, source.capturing);
}

// Nothing of the program's own (its connection to the server, say) takes the closed
// descriptor's number, so no status line lands in it and the capture runs as ever.
TEST_P(CaptureOutputFaults, ClosedStandardErrorLeavesTheCaptureAsItIs) {
  const Source source = startSource(GetParam());
  ASSERT_TRUE(source.player);
  const std::size_t wanted = 48000 * 2 * sizeof(float);  // one second of stereo
  ChildOptions options;
  options.closeStderr = true;
  bool closed = false;
  std::string heldBy;
  options.onOutput = [&](ChildControl& child, const ChildResult& soFar) {
    if (!closed && soFar.out.size() >= wanted) {
      std::error_code error;
      heldBy = std::filesystem::read_symlink("/proc/" + std::to_string(child.pid) + "/fd/2", error).string();
      closed = true;
      child.closeStdin();
    }
  };
  const auto r = runProgram(source.args, options);
  EXPECT_FALSE(r.timedOut);
  EXPECT_TRUE(closed) << "too little PCM: " << r.out.size() << " bytes";
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
  // Had the server connection's sockets, event descriptors or poll set taken the number, the
  // status lines would have gone into them.
  EXPECT_EQ(heldBy, "/dev/null") << "what the capture held as its standard error";
  auto left = channelOf(floatsOf(r.out), 2, 0);
  left.erase(left.begin(), left.begin() + std::min<std::ptrdiff_t>(std::ptrdiff_t(left.size()), 48000 * 4 / 10));
  EXPECT_NEAR(zeroCrossingFrequency(left, 48000), source.frequency, source.frequency * 0.01);
}

INSTANTIATE_TEST_SUITE_P(Modes, CaptureOutputFaults, testing::Values(Mode::app, Mode::loopback, Mode::device),
                         modeName);

class ListingOutputFaults : public GraphTest {};

TEST_F(ListingOutputFaults, DocumentThatCannotBeWrittenIsAnErrorWithStatusSeven) {
  struct Case {
    const char* what;
    std::function<void(ChildOptions&)> output;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"full disk", [](ChildOptions& o) { o.stdoutPath = "/dev/full"; }, "No space left on device"},
      // The reader left before it had the document: it has no listing, which is not success.
      {"reader gone", [](ChildOptions& o) { o.stdoutReaderGone = true; }, "Broken pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChildOptions options;
    options.stdinMode = ChildStdin::devNull;
    c.output(options);
    const auto r = runProgram({"--list"}, options);
    EXPECT_EQ(r.termSignal, 0);
    EXPECT_EQ(r.exitStatus, 7);
    const std::string message = "Could not write the source list to standard output: " + c.reason;
    EXPECT_EQ(r.err, statusLine("error", message, 0));
    const auto lines = statusLines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0]["message"], message);
    EXPECT_EQ(lines[0]["pid"], 0);
  }
}

// Standard error closed, or a pipe whose reader is gone (which must not end the program by
// SIGPIPE before it gives its status): the exit statuses stay what they are.
TEST_F(ListingOutputFaults, BrokenStandardErrorKeepsEveryExitStatus) {
  struct Run {
    std::vector<std::string> args;
    bool fullStdout;
    int exitStatus;
  };
  const std::vector<Run> runs = {{{"--list"}, false, 0},
                                 {{"--list"}, true, 7},
                                 {{"--capture-device", "--device-id", "No Such Mic"}, false, 2},
                                 {{}, false, 1}};
  for (const bool closed : {true, false}) {
    for (const auto& run : runs) {
      SCOPED_TRACE(std::string(closed ? "closed" : "reader gone") + ": " + testing::PrintToString(run.args));
      ChildOptions options;
      options.stdinMode = ChildStdin::devNull;
      options.closeStderr = closed;
      options.stderrReaderGone = !closed;
      if (run.fullStdout) options.stdoutPath = "/dev/full";
      const auto r = runProgram(run.args, options);
      EXPECT_EQ(r.termSignal, 0);
      EXPECT_EQ(r.exitStatus, run.exitStatus);
      if (run.exitStatus == 0) {
        const json doc = json::parse(r.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << r.out;
        EXPECT_EQ(doc["available"], true);
      }
    }
  }
}

}  // namespace
