// A declared pid is believed only for a live process of the same user; a process is told
// from a later one with the same pid by its start time.

#include "platform/linux/pid_claim.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

struct ClaimCase {
  // Also used as the name of the generated test, so it must be unique and hold only letters,
  // digits and underscores.
  const char* what;
  const char* claim;
  std::optional<std::int32_t> expected;
};

class PidClaim : public testing::TestWithParam<ClaimCase> {};

TEST_P(PidClaim, IsBelievedOnlyForALiveProcessOfTheUser) {
  // 100 runs as user 1000, 200 as user 0, 300 is gone.
  const ProcessOwnerLookup owners = [](std::int32_t pid) -> std::optional<uid_t> {
    if (pid == 100) return 1000;
    // Alive but owned by root: a claim of 200 made by user 1000 must fail on the owner alone.
    if (pid == 200) return 0;
    return std::nullopt;
  };
  EXPECT_EQ(believedPidClaim(GetParam().claim, 1000, owners), GetParam().expected);
}

// The whole text has to be a number. "100 " would pass if parsing stopped at the blank, as 100 is
// a live process of the right user. 99999999999 doesn't fit 32 bits and must be refused, not
// wrapped to another pid.
INSTANTIATE_TEST_SUITE_P(Cases, PidClaim,
                         testing::Values(ClaimCase{"same_user", "100", 100}, ClaimCase{"other_user", "200", {}},
                                         ClaimCase{"gone", "300", {}}, ClaimCase{"empty", "", {}},
                                         ClaimCase{"not_a_number", "10x", {}}, ClaimCase{"negative", "-100", {}},
                                         ClaimCase{"zero", "0", {}}, ClaimCase{"blank_after", "100 ", {}},
                                         ClaimCase{"too_large", "99999999999", {}}),
                         [](const testing::TestParamInfo<ClaimCase>& info) { return std::string(info.param.what); });

class ProcStat : public testing::Test {
 protected:
  void SetUp() override {
    // The test's own pid in the name keeps parallel runs apart; what an earlier run with the same
    // pid left behind is removed first.
    root = (fs::temp_directory_path() / ("cat-pid-claim-" + std::to_string(getpid()))).string();
    fs::remove_all(root);
  }
  void TearDown() override { fs::remove_all(root); }
  void process(int pid, const std::string& stat) {
    fs::create_directories(root + "/" + std::to_string(pid));
    // Opening the stream truncates the file, so a second call for the same pid replaces its state.
    std::ofstream(root + "/" + std::to_string(pid) + "/stat") << stat;
  }
  std::string root;
};

// Fields after the name: state, then 18 more up to the start time (field 22).
std::string statLine(const std::string& name, char state, const std::string& start) {
  // The parentheses and blanks of a name go in unescaped, as in the kernel's own file.
  std::string line = "42 (" + name + ") " + state;
  for (int field = 4; field < 22; ++field) line += " 0";
  return line + " " + start + " 0 0\n";
}

TEST_F(ProcStat, StartTimeIsTheTwentySecondField) {
  // A name with parentheses and blanks would shift the count for a parser that splits the line at
  // every blank.
  process(42, statLine("a (b) c", 'S', "123456"));
  EXPECT_EQ(procStartTime(42, root), 123456u);
  EXPECT_EQ(processIdentityText(42, root), "42:123456");
  EXPECT_FALSE(procStartTime(43, root));
}

TEST_F(ProcStat, AnIdentityIsAliveOnlyWhileThatVeryProcessRuns) {
  process(42, statLine("player", 'S', "500"));
  EXPECT_TRUE(processIdentityAlive("42:500", root));
  // The start time has to be equal, not merely close: 499 against 500 is another process. An
  // identity without a start time, or with a pid that is no number, is never alive.
  EXPECT_FALSE(processIdentityAlive("42:499", root)) << "a later process with the same pid";
  EXPECT_FALSE(processIdentityAlive("43:500", root));
  EXPECT_FALSE(processIdentityAlive("42", root));
  EXPECT_FALSE(processIdentityAlive("x:500", root));
  // Same pid and same start time, so only the state Z can make the identity dead.
  process(42, statLine("player", 'Z', "500"));
  EXPECT_FALSE(processIdentityAlive("42:500", root)) << "a zombie has ended";
}

TEST(ProcessIdentity, ThisProcessIsAlive) {
  // Without a root argument both calls look at the real process table, where the test itself is
  // sure to be running.
  EXPECT_TRUE(processIdentityAlive(processIdentityText(getpid())));
  EXPECT_EQ(procProcessOwner(getpid()), getuid());
}

}  // namespace
