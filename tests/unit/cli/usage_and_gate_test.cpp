#include <gtest/gtest.h>

#include "support/child_process.h"

TEST(UsageText, NoModeGivesUsageAndStatusOne) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--bogus", "--pid", "3"}, {"--mute"}}) {
    const ChildResult r = runProgram(args);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.size(), 146u);
    EXPECT_EQ(r.err,
              "Usage: corvanelle-audio-tap --list | --capture-app --pid <PID> [--bundle <ID>] [--mute] | "
              "--capture-device --device-id <UID> | --capture-loopback\n");
  }
}
