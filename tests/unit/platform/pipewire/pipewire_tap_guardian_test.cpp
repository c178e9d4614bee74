// The guardian that puts back cut links and moved streams' targets: it acts when the program's
// end of its socket closes (as on any end of the program), not when dismissed, and keeps none
// of the program's files.

#include "platform/pipewire/pipewire_tap_guardian.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

// A pw-link of our own on PATH that writes down its arguments.
class FakePwLink : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "relink-guardian-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    log_ = folder_ / "links";
    std::ofstream(folder_ / "pw-link") << "#!/bin/sh\necho \"$1 $2\" >> " << log_.string() << "\n";
    fs::permissions(folder_ / "pw-link", fs::perms::owner_all);
    // Each argument on a line of its own, bracketed, so that none can hide in another.
    std::ofstream(folder_ / "pw-metadata")
        << "#!/bin/sh\nprintf 'pw-metadata' >> " << log_.string() << "\nfor a in \"$@\"; do printf ' [%s]' \"$a\" >> "
        << log_.string() << "; done\necho >> " << log_.string() << "\n";
    fs::permissions(folder_ / "pw-metadata", fs::perms::owner_all);
    const char* path = getenv("PATH");
    oldPath_ = path ? path : "";
    setenv("PATH", (folder_.string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(folder_);
  }
  std::string links() const {
    std::ifstream file(log_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  static void waitFor(pid_t pid) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
  }

  fs::path folder_, log_;
  std::string oldPath_;
};

TEST_F(FakePwLink, ReleasedGuardianMakesTheLinks) {
  auto guardian = startTapGuardian({{50, 41}, {51, 43}});
  ASSERT_GT(guardian.pid, 0);
  const pid_t pid = guardian.pid;
  relinkThroughTapGuardian(guardian);
  EXPECT_EQ(guardian.socket, -1);
  waitFor(pid);
  EXPECT_EQ(links(), "50 41\n51 43\n");
}

TEST_F(FakePwLink, ReleasedGuardianLinksThenPutsTargetsBackAsTheyWere) {
  // A stream the user had sent to a sink by its serial only, and one that followed the
  // default; values reach pw-metadata as they are, whatever they hold.
  const std::vector<StreamTargets> targets = {
      {57, {{"target.object", {"Spa:Id", "1234"}}}},
      {58, {}},
      {59, {{"target.node", {"", "$(touch pwned) \"a b\""}}}},
  };
  auto guardian = startTapGuardian({{50, 41}}, targets);
  ASSERT_GT(guardian.pid, 0);
  const pid_t pid = guardian.pid;
  relinkThroughTapGuardian(guardian);
  waitFor(pid);
  EXPECT_EQ(links(),
            "50 41\n"
            "pw-metadata [-n] [default] [-d] [--] [57] [target.node]\n"
            "pw-metadata [-n] [default] [--] [57] [target.object] [1234] [Spa:Id]\n"
            "pw-metadata [-n] [default] [-d] [--] [58] [target.node]\n"
            "pw-metadata [-n] [default] [-d] [--] [58] [target.object]\n"
            "pw-metadata [-n] [default] [-d] [--] [59] [target.object]\n"
            "pw-metadata [-n] [default] [--] [59] [target.node] [$(touch pwned) \"a b\"]\n");
  EXPECT_FALSE(fs::exists("/pwned"));
}

TEST_F(FakePwLink, DismissedGuardianLeavesWithoutLinking) {
  auto guardian = startTapGuardian({{50, 41}}, {{57, {}}});
  ASSERT_GT(guardian.pid, 0);
  const pid_t pid = guardian.pid;
  dismissTapGuardian(guardian);
  waitFor(pid);
  EXPECT_EQ(links(), "");
}

TEST_F(FakePwLink, GuardianHoldsNoneOfTheProgramsFiles) {
  // A reader waiting for the end of the program's output must see it even while the guardian
  // runs.
  int output[2];
  ASSERT_EQ(pipe(output), 0);
  auto guardian = startTapGuardian({{50, 41}});
  ASSERT_GT(guardian.pid, 0);
  close(output[1]);
  char byte;
  EXPECT_EQ(read(output[0], &byte, 1), 0) << "the guardian kept the write end open";
  close(output[0]);
  const pid_t pid = guardian.pid;
  dismissTapGuardian(guardian);
  waitFor(pid);
}

}  // namespace
