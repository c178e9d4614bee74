// What both backends' taps share: which processes a tap takes, and the objects a backend
// makes under its ids.

#include "platform/taps.h"

#include <gtest/gtest.h>

#include "platform/object_ids.h"
#include "platform/object_table.h"

namespace {

// Checks how a tap description becomes a choice of processes, and how a table keeps objects under
// ids. The description built here goes to tapSelection, which turns process objects into pids or
// refuses them, and isTappedProcess then tests one pid against the result. The table test uses a
// single table throughout, since an id must be taken out before a later add can show that it is
// not reused.
TapDescription describe(TapKind kind, std::vector<AudioObjectID> processes, std::int32_t mute = kCATapUnmuted) {
  TapDescription description;
  description.kind = kind;
  description.processes = std::move(processes);
  description.muteBehavior = mute;
  return description;
}

TEST(TapSelection, TakesTheListedProcessesOrAllButTheExcludedOnes) {
  const auto app = tapSelection(
      describe(TapKind::stereoMixdownOfProcesses, {processObjectId(40), processObjectId(41)}, kCATapMutedWhenTapped));
  ASSERT_TRUE(app);
  EXPECT_EQ(app->pids, (std::vector<std::int32_t>{40, 41}));
  EXPECT_TRUE(app->muted);
  const auto global = tapSelection(describe(TapKind::stereoGlobalTapButExcludeProcesses, {processObjectId(40)}));
  ASSERT_TRUE(global);
  EXPECT_FALSE(global->muted);

  struct Case {
    const TapSelection& selection;
    std::optional<std::int32_t> pid;
    bool tapped;
  };
  const Case cases[] = {
      {*app, 40, true},
      {*app, 41, true},
      {*app, 42, false},
      {*global, 40, false},
      {*global, 42, true},
      // An application's stream of no known process is still played: loopback hears it, no
      // application capture takes it.
      {*app, std::nullopt, false},
      {*app, 0, false},
      {*global, std::nullopt, true},
      {*global, 0, true},
      {*global, -1, true},
  };
  for (const Case& c : cases) EXPECT_EQ(tapTakesStream(c.selection, c.pid), c.tapped) << c.pid.value_or(-99);
}

TEST(TapSelection, AGlobalTapLeavesOutTheProgramsOwnApplicationsBesideTheNamedOnes) {
  const auto global = tapSelection(describe(TapKind::stereoGlobalTapButExcludeProcesses, {processObjectId(40)}));
  ASSERT_TRUE(global);
  const TapSelection left = leavingOut(*global, {40, 77, 0});
  EXPECT_EQ(left.pids, (std::vector<std::int32_t>{40, 77}));
  EXPECT_FALSE(tapTakesStream(left, 77));
  // An application tap takes what it names and nothing more.
  const auto app = tapSelection(describe(TapKind::stereoMixdownOfProcesses, {processObjectId(40)}));
  ASSERT_TRUE(app);
  EXPECT_EQ(leavingOut(*app, {77}).pids, (std::vector<std::int32_t>{40}));
}

TEST(TapSelection, AnObjectThatIsNoProcessIsRefused) {
  // Pid 40 is valid in each list, so one bad object refuses the whole description instead of being
  // skipped.
  for (const AudioObjectID object : {kDeviceObjectBase + 1, kProcessObjectBase, kTapObjectBase + 1, AudioObjectID{1}})
    EXPECT_FALSE(tapSelection(describe(TapKind::stereoMixdownOfProcesses, {processObjectId(40), object})))
        << std::hex << object;
}

struct Proc {
  AudioObjectID device = 0;
};

TEST(ObjectTable, IdsAreNeverGivenTwiceAndAProcedureBelongsToItsDevice) {
  ObjectTable<Proc, AudioDeviceIOProcID> procs;
  const AudioDeviceIOProcID first = addObject(procs, std::make_unique<Proc>(Proc{kAggregateObjectBase + 1}));
  const AudioDeviceIOProcID second = addObject(procs, std::make_unique<Proc>(Proc{kDeviceObjectBase + 7}));
  EXPECT_NE(procOfDevice(procs, first, kAggregateObjectBase + 1), nullptr);
  // The id exists, but its procedure was made for the aggregate device, so the lookup gives null:
  // id and device must both match.
  EXPECT_EQ(procOfDevice(procs, first, kDeviceObjectBase + 7), nullptr);
  EXPECT_NE(procOfDevice(procs, second, kDeviceObjectBase + 7), nullptr);
  // Taking removes the entry, so the same id gives null the second time.
  EXPECT_NE(takeObject(procs, second), nullptr);
  EXPECT_EQ(takeObject(procs, second), nullptr);
  // A procedure made after one was destroyed never takes its id.
  const AudioDeviceIOProcID third = addObject(procs, std::make_unique<Proc>());
  EXPECT_NE(third, first);
  EXPECT_NE(third, second);
}

}  // namespace
