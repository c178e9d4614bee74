// A pid that a client claims is believed only for a live process of the program's user,
// whether it comes as a number or as a property's text; a process is told from a later one
// with the same pid by its start time.

#include "platform/linux/pid_claim.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/linux/client_identity.h"

namespace {

namespace fs = std::filesystem;

struct ClaimCase {
  const char* what;
  std::int64_t claimed;
  // Empty when no process has the claimed pid.
  std::optional<uid_t> owner;
  std::optional<std::int32_t> believed;
};

// The owner is passed in, so the rule is tried without a real process. Pid and owner both have to
// fit: 0, -5 and 1 << 40 fail even though the owner is the right user.
TEST(PidClaim, BelievedOnlyForALiveProcessOfTheSameUser) {
  constexpr uid_t kUser = 1000;
  const ClaimCase cases[] = {
      {"a live process of the same user", 4242, kUser, 4242},
      {"no such process", 4242, std::nullopt, std::nullopt},
      {"another user's process", 4242, 0, std::nullopt},
      {"no pid", 0, kUser, std::nullopt},
      {"a negative pid", -5, kUser, std::nullopt},
      {"beyond any pid", std::int64_t{1} << 40, kUser, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(believedClaim(c.claimed, c.owner, kUser), c.believed) << c.what;
}

struct TextClaimCase {
  const char* what;
  const char* claim;
  std::optional<std::int32_t> expected;
};

class PidClaimText : public testing::TestWithParam<TextClaimCase> {};

TEST_P(PidClaimText, IsBelievedOnlyForALiveProcessOfTheUser) {
  // 100 runs as user 1000, 200 as user 0, 300 is gone.
  const auto owners = [](std::int32_t pid) -> std::optional<uid_t> {
    // Takes the place of a /proc lookup and gives each pid its owner.
    if (pid == 100) return 1000;
    if (pid == 200) return 0;
    return std::nullopt;
  };
  // A property's text is a claim only when the whole of it is a number.
  const std::optional<std::int64_t> claimed = pidNumber(GetParam().claim);
  // The owner is asked for with the pid cut to 32 bits, but believedClaim gets the full number. A
  // claim that is too large therefore cannot pass as the small pid it would wrap to.
  const std::optional<std::int32_t> believed =
      claimed ? believedClaim(*claimed, owners(std::int32_t(*claimed)), 1000) : std::nullopt;
  EXPECT_EQ(believed, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PidClaimText,
                         testing::Values(TextClaimCase{"same_user", "100", 100}, TextClaimCase{"other_user", "200", {}},
                                         TextClaimCase{"gone", "300", {}}, TextClaimCase{"empty", "", {}},
                                         TextClaimCase{"not_a_number", "10x", {}},
                                         TextClaimCase{"negative", "-100", {}}, TextClaimCase{"zero", "0", {}},
                                         TextClaimCase{"blank_after", "100 ", {}},
                                         TextClaimCase{"too_large", "99999999999", {}}),
                         [](const testing::TestParamInfo<TextClaimCase>& info) {
                           // gtest allows only letters, digits and underscores in these names,
                           // which is why the cases are spelled with underscores.
                           return std::string(info.param.what);
                         });

class ProcessStartIdentity : public testing::Test {
 protected:
  void SetUp() override {
    // The pid in the name keeps test runs at the same time apart; the removal below clears what an
    // earlier run with that pid may have left.
    root = (fs::temp_directory_path() / ("cat-pid-claim-" + std::to_string(getpid()))).string();
    fs::remove_all(root);
  }
  void TearDown() override { fs::remove_all(root); }
  // Writing again for the same pid replaces its stat, which is how a process is turned into a
  // zombie below.
  void process(int pid, const std::string& stat) {
    fs::create_directories(root + "/" + std::to_string(pid));
    std::ofstream(root + "/" + std::to_string(pid) + "/stat") << stat;
  }
  std::string root;
};

// Fields after the name: state, then 18 more up to the start time (field 22).
std::string statLine(const std::string& name, char state, const std::string& start) {
  std::string line = "42 (" + name + ") " + state;
  // Fields 4 to 21 make 18 zeros, so start lands in field 22. The line says pid 42 whatever folder
  // it is written to.
  for (int field = 4; field < 22; ++field) line += " 0";
  return line + " " + start + " 0 0\n";
}

TEST_F(ProcessStartIdentity, StartTimeIsTheTwentySecondField) {
  // The name holds blanks and parentheses of its own. Splitting at blanks would see three words
  // for it and miss the start time by two fields, so counting has to begin after the last closing
  // parenthesis.
  process(42, statLine("a (b) c", 'S', "123456"));
  EXPECT_EQ(procStartTime(42, root), 123456u);
  EXPECT_EQ(processIdentityText(42, root), "42:123456");
  EXPECT_FALSE(procStartTime(43, root));
}

// An identity is "pid:start time", and both halves must match. Text that lacks a half or has no
// number for the pid is simply not alive.
TEST_F(ProcessStartIdentity, AnIdentityIsAliveOnlyWhileThatVeryProcessRuns) {
  process(42, statLine("player", 'S', "500"));
  EXPECT_TRUE(processIdentityAlive("42:500", root));
  EXPECT_FALSE(processIdentityAlive("42:499", root)) << "a later process with the same pid";
  EXPECT_FALSE(processIdentityAlive("43:500", root));
  EXPECT_FALSE(processIdentityAlive("42", root));
  EXPECT_FALSE(processIdentityAlive("x:500", root));
  // Pid and start time stay as they were, so only the state Z can make the difference.
  process(42, statLine("player", 'Z', "500"));
  EXPECT_FALSE(processIdentityAlive("42:500", root)) << "a zombie has ended";
}

// With no root given, both calls read the system's /proc.
TEST(ProcessIdentity, ThisProcessIsAlive) {
  EXPECT_TRUE(processIdentityAlive(processIdentityText(getpid())));
  EXPECT_EQ(procProcessOwner(getpid()), getuid());
}

}  // namespace
