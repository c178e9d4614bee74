// Which process a process's audio belongs to: its application root.

#include "platform/linux/process_tree.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "platform/linux/small_files.h"

namespace {

constexpr const char* kBrowser = "/usr/lib/browser/browser";
constexpr const char* kShell = "/usr/bin/bash";
constexpr const char* kPlayer = "/usr/bin/pw-play";

using Table = std::map<std::int32_t, ProcessRecord>;

// The lookup keeps a reference to the table, so the table must outlive it. A missing pid gives
// nullopt, which ends a walk there.
ProcessLookup lookupIn(const Table& table) {
  return [&table](std::int32_t pid) -> std::optional<ProcessRecord> {
    const auto it = table.find(pid);
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
}

// The initializers of a record give its pid again, the parent's pid, the executable and the start
// time. The owner is left out, as the walk is tested without it.
struct RootCase {
  const char* what;
  Table processes;
  std::int32_t pid;
  std::int32_t root;
};

class ApplicationRoot : public testing::TestWithParam<RootCase> {};

// In the first case the walk goes from 220 to 210 to 200, then meets bash at 100 and stops, so the
// root is 200.
TEST_P(ApplicationRoot, IsTheTopMostAncestorRunningTheSameExecutable) {
  const auto& c = GetParam();
  EXPECT_EQ(applicationRoot(c.pid, lookupIn(c.processes)), c.root) << c.what;
}

// A step up needs a parent with a record, the same non-empty executable, and a start time no later
// than the child's. With pid reuse the parent started at 90 and the child at 22, so the step is
// refused; equal times of 22 allow it. The walk does not look past a different executable, so 260
// stays apart from 200 although both run the browser.
INSTANTIATE_TEST_SUITE_P(
    Trees, ApplicationRoot,
    testing::Values(RootCase{"a helper two levels down joins the main process, not the shell that started it",
                             {{1, {1, 0, "/sbin/init", 1}},
                              {100, {100, 1, kShell, 10}},
                              {200, {200, 100, kBrowser, 20}},
                              {210, {210, 200, kBrowser, 21}},
                              {220, {220, 210, kBrowser, 22}}},
                             220,
                             200},
                    RootCase{"the main process is its own root",
                             {{100, {100, 1, kShell, 10}}, {200, {200, 100, kBrowser, 20}}},
                             200,
                             200},
                    RootCase{"a child with another executable is not merged: a shell that runs a player",
                             {{100, {100, 1, kShell, 10}}, {300, {300, 100, kPlayer, 30}}},
                             300,
                             300},
                    RootCase{
                        "a parent of the same executable above one of another stays apart",
                        {{200, {200, 1, kBrowser, 20}}, {250, {250, 200, kShell, 25}}, {260, {260, 250, kBrowser, 26}}},
                        260,
                        260},
                    RootCase{"a reparented orphan (its parent ended; init adopted it) is its own root",
                             {{1, {1, 0, "/sbin/init", 1}}, {220, {220, 1, kBrowser, 22}}},
                             220,
                             220},
                    RootCase{"an orphan adopted by a subreaper of another executable is its own root",
                             {{50, {50, 1, "/usr/lib/systemd/systemd", 5}}, {220, {220, 50, kBrowser, 22}}},
                             220,
                             220},
                    RootCase{"pid reuse: the parent pid names a process that started after the child",
                             {{200, {200, 1, kBrowser, 90}}, {220, {220, 200, kBrowser, 22}}},
                             220,
                             220},
                    RootCase{"a parent started in the same tick as its child is still its parent",
                             {{200, {200, 1, kBrowser, 22}}, {220, {220, 200, kBrowser, 22}}},
                             220,
                             200},
                    RootCase{"an executable that cannot be read (another user's) matches no one",
                             {{200, {200, 1, "", 20}}, {220, {220, 200, "", 22}}},
                             220,
                             220},
                    RootCase{"a pid without a record is its own", {}, 4242, 4242}));

TEST(ApplicationRootWalk, EndsOnATableThatLoops) {
  // Both records have the same executable and start time, so neither of those checks can stop the
  // walk. It has to end in another way, and either pid is accepted as the root.
  const Table loop{{200, {200, 210, kBrowser, 20}}, {210, {210, 200, kBrowser, 20}}};
  const auto root = applicationRoot(210, lookupIn(loop));
  EXPECT_TRUE(root == 200 || root == 210) << root;
}

// An absent value in fields means that the text must be rejected as a whole.
struct StatCase {
  const char* what;
  const char* text;
  std::optional<StatFields> fields;
};

TEST(ProcStat, StateParentAndStartTimeEvenWhenTheNameHoldsParenthesesAndBlanks) {
  // The name ends at the last closing parenthesis: cutting "(Web Content) x)" at the first would
  // make "x)" the state. Counting from the state as first, the parent is the second field and the
  // start time the twentieth, so a line that stops at the nineteenth gives nothing.
  const StatCase cases[] = {
      {"a plain name",
       "4242 (pw-play) S 4000 4242 4000 34816 4242 4194304 236 0 0 0 1 0 0 0 20 0 3 0 987654 1000 100 "
       "18446744073709551615",
       StatFields{'S', 4000, 987654}},
      {"a name with a parenthesis and a blank",
       "77 (Web Content) x) R 76 77 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5555 0 0\n", StatFields{'R', 76, 5555}},
      {"cut short before the start time", "77 (sh) S 76 77 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0", std::nullopt},
      {"no name", "77 sh S 76", std::nullopt},
      {"not numbers", "77 (sh) S parent 77 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseProcStat(c.text), c.fields) << c.what;
}

TEST(PidOfText, OnlyDigitsOfAPid) {
  // 2147483647 is the largest 32-bit signed value, and one more must be refused rather than wrap.
  // Signs and leading blanks, which strtol would accept, are refused as well, and so is zero.
  const struct {
    const char* text;
    std::optional<std::int32_t> pid;
  } cases[] = {
      {"1", 1},
      {"4242", 4242},
      {"2147483647", 2147483647},
      {"2147483648", std::nullopt},
      {"0", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pidOfText(c.text), c.pid) << '"' << c.text << '"';
}

TEST(ProcessRecord, OfThisProcessFromProc) {
  const auto self = readProcessRecord(getpid());
  // Stops the test here on failure, since the lines below dereference the record.
  ASSERT_TRUE(self);
  EXPECT_EQ(self->parentPid, getppid());
  EXPECT_EQ(self->owner, getuid());
  // Tied to the name of the test binary: renaming the build target means changing this line too.
  EXPECT_TRUE(self->executable.ends_with("/test_platform")) << self->executable;
  EXPECT_GT(self->startTime, 0u);
  EXPECT_FALSE(readProcessRecord(0));
}

}  // namespace
