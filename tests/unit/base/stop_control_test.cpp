#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "base/status_line.h"
#include "base/stop_flag.h"
#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;

// A capture-like child: optionally starts the watchers, says "ready", polls the stop flag
// the way the capture modes do, and exits 0 once it is set.
int captureLikeHarness(bool startWatchers, int side) {
  if (startWatchers) startSignalAndStdinWatchers();
  writeSide(side, "ready;");
  while (!gStop.isStopped()) std::this_thread::sleep_for(10ms);
  writeSide(side, "stopped;");
  std::this_thread::sleep_for(300ms);  // room for a second signal
  return 0;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(StopControl, SignalsAndEndOfInputStopInOrder) {
  struct Case {
    const char* name;
    std::function<void(ChildControl&)> stop;
  };
  const std::vector<Case> cases = {
      {"SIGINT", [](ChildControl& c) { c.signal(SIGINT); }},
      {"SIGTERM", [](ChildControl& c) { c.signal(SIGTERM); }},
      {"stdin EOF", [](ChildControl& c) { c.closeStdin(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildOptions options;
    bool sent = false, sentAgain = false;
    options.onOutput = [&](ChildControl& child, const ChildResult& soFar) {
      if (!sent && contains(soFar.side, "ready;")) {
        sent = true;
        c.stop(child);
      }
      if (!sentAgain && contains(soFar.side, "stopped;")) {
        sentAgain = true;  // a second signal has no further effect
        child.signal(SIGINT);
        child.signal(SIGTERM);
      }
    };
    const ChildResult r = runInChild([](int side) { return captureLikeHarness(true, side); }, options);
    EXPECT_EQ(r.termSignal, 0);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.side, "ready;stopped;");
  }
}

TEST(StopControl, StandardInputAlreadyAtEndStopsAtOnce) {
  ChildOptions options;
  options.stdinMode = ChildStdin::devNull;
  const ChildResult r = runInChild([](int side) { return captureLikeHarness(true, side); }, options);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.side, "ready;stopped;");
}

TEST(StopControl, BytesOnStandardInputAreIgnored) {
  ChildOptions options;
  options.stdinData = std::string(100000, 'q') + "\n\x04\x03";
  bool stopped = false;
  options.onOutput = [&](ChildControl& child, const ChildResult& soFar) {
    if (!stopped && contains(soFar.side, "alive=")) {
      stopped = true;
      child.signal(SIGTERM);
    }
  };
  const ChildResult r = runInChild(
      [](int side) {
        startSignalAndStdinWatchers();
        // Long enough for the watcher to have read and dropped every byte.
        std::this_thread::sleep_for(500ms);
        writeSide(side, gStop.isStopped() ? "alive=no;" : "alive=yes;");
        while (!gStop.isStopped()) std::this_thread::sleep_for(10ms);
        return 0;
      },
      options);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.side, "alive=yes;");
}

TEST(StopControl, SignalsKeepTheirDefaultActionBeforeTheWatchersStart) {
  for (int sig : {SIGINT, SIGTERM}) {
    ChildOptions options;
    bool sent = false;
    options.onOutput = [&](ChildControl& child, const ChildResult& soFar) {
      if (!sent && contains(soFar.side, "ready;")) {
        sent = true;
        child.signal(sig);
      }
    };
    const ChildResult r = runInChild([](int side) { return captureLikeHarness(false, side); }, options);
    EXPECT_EQ(r.termSignal, sig);
  }
}

// A thread started with the stop signals blocked never takes them, so before the watchers
// start a signal still reaches the main thread and ends the process.
TEST(StopControl, BackgroundThreadsLeaveSignalsToTheMainThread) {
  ChildOptions options;
  bool sent = false;
  options.onOutput = [&](ChildControl& child, const ChildResult& soFar) {
    if (!sent && contains(soFar.side, "ready;")) {
      sent = true;
      child.signal(SIGTERM);
    }
  };
  const ChildResult r = runInChild(
      [](int side) {
        for (int i = 0; i < 4; ++i)
          startBackgroundThread([] {
            for (;;) std::this_thread::sleep_for(1s);
          });
        return captureLikeHarness(false, side);
      },
      options);
  EXPECT_EQ(r.termSignal, SIGTERM);
}

TEST(StopFlag, StaysSetWhenStoppedFromManyThreads) {
  StopFlag flag;
  EXPECT_FALSE(flag.isStopped());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) flag.stop();
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(flag.isStopped());
  flag.stop();
  EXPECT_TRUE(flag.isStopped());
}

// The capture blocks on the flag: a stop or a noted event, before or during the wait, ends
// it; events stay noted and never set the flag.
TEST(StopFlag, WaitEndsOnAStopOrANotedEventWhenEverItCame) {
  struct Case {
    const char* name;
    std::function<void(StopFlag&)> act;
    StopFlag::Seen expected;
  };
  const std::vector<Case> cases = {
      {"stop", [](StopFlag& f) { f.stop(); }, {true, 0}},
      {"event", [](StopFlag& f) { f.notify(2); }, {false, 2}},
      {"two events", [](StopFlag& f) { f.notify(1), f.notify(2); }, {false, 3}},
      {"event and stop", [](StopFlag& f) { f.notify(1), f.stop(); }, {true, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 200; ++round) {
      StopFlag flag;
      std::thread other([&] { c.act(flag); });
      StopFlag::Seen seen = flag.wait();
      other.join();
      seen = flag.wait();  // everything the other thread did is in by now; nothing was consumed
      EXPECT_EQ(seen.stopped, c.expected.stopped);
      EXPECT_EQ(seen.events, c.expected.events);
      EXPECT_EQ(flag.isStopped(), c.expected.stopped);
    }
  }
  StopFlag idle;
  EXPECT_FALSE(idle.waitFor(1ms).any());
  EXPECT_FALSE(idle.seen().any());
}

}  // namespace
