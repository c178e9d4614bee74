/*
 * Checks how process objects are read from the audio service and how a target is resolved against
 * them, using fakes in place of the service and the workspace. The first tests bend single
 * properties of the fake and compare the whole resulting list, or the calls the fake recorded. The
 * last one keeps a single Platform while the fakes behind it change, so that results held over
 * from an earlier call would show.
 */
#include "audio/process_objects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "fakes/fake_audio_hardware.h"
#include "fakes/fake_workspace.h"

namespace {

// Only a missing or non-positive pid drops an object, here 21, 22 and 26. Other unreadable
// properties fall back to an empty app id or to not running, so 24 is listed as false although it
// was added as running.
TEST(ProcessObjects, ReadsEveryObjectInListOrder) {
  FakeAudioHardware fake;
  fake.addProcessObject(20, 100, "com.example.player", true);
  fake.addProcessObject(21, 0, "com.example.zero", true);   // pid 0: dropped
  fake.addProcessObject(22, -4, "com.example.neg", false);  // dropped
  fake.addProcessObject(23, 200, "", false);
  fake.addProcessObject(24, 300, "com.example.quiet", true);
  fake.removeProperty(24, kAudioProcessPropertyIsRunningOutput);
  fake.addProcessObject(25, 400, "ignored", true);
  fake.setText(25, kAudioProcessPropertyBundleID, std::nullopt);  // null reference
  fake.property(25, kAudioProcessPropertyIsRunningOutput).dataStatus = -1;
  fake.addProcessObject(26, 500, "com.example.nopid", true);
  fake.property(26, kAudioProcessPropertyPID).hidden = true;

  const std::vector<AudioProcObjectInfo> expected{
      {20, 100, "com.example.player", true},
      {23, 200, "", false},
      {24, 300, "com.example.quiet", false},
      {25, 400, "", false},
  };
  EXPECT_EQ(getCoreAudioProcessObjects(fake), expected);
}

// Each property decides its own field alone: a read that fails gives the field's fallback
// (or drops the object, for the pid), whatever the other two hold.
TEST(ProcessObjects, EachPropertyDecidesItsFieldAlone) {
  // The change is applied to a freshly made object 20, so no case sees what another did.
  struct Case {
    const char* what;
    std::function<void(FakeAudioHardware&)> change;  // of object 20: pid 100, "a", running
    std::vector<AudioProcObjectInfo> listed;
  };
  const Case cases[] = {
      {"as it is", [](auto&) {}, {{20, 100, "a", true}}},
      {"pid read fails", [](auto& f) { f.property(20, kAudioProcessPropertyPID).dataStatus = -1; }, {}},
      {"largest pid",
       [](auto& f) { f.setInt32(20, kAudioProcessPropertyPID, 2147483647); },
       {{20, 2147483647, "a", true}}},
      {"app id read fails",
       [](auto& f) { f.property(20, kAudioProcessPropertyBundleID).dataStatus = -1; },
       {{20, 100, "", true}}},
      {"app id absent", [](auto& f) { f.removeProperty(20, kAudioProcessPropertyBundleID); }, {{20, 100, "", true}}},
      {"running is any value but 0",
       [](auto& f) { f.setUInt32(20, kAudioProcessPropertyIsRunningOutput, 7); },
       {{20, 100, "a", true}}},
      {"running read fails",
       [](auto& f) { f.property(20, kAudioProcessPropertyIsRunningOutput).dataStatus = -1; },
       {{20, 100, "a", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeAudioHardware fake;
    fake.addProcessObject(20, 100, "a", true);
    c.change(fake);
    EXPECT_EQ(getCoreAudioProcessObjects(fake), c.listed);
  }
}

// The reported byte size decides how many ids are asked for: 7 bytes hold one whole id, so 4 are
// read and object 21 is left out. With 16 there is room for four, but only the two delivered ids
// may be listed, without zeros behind them.
TEST(ProcessObjects, ListSizeRules) {
  const struct {
    const char* what;
    std::optional<std::uint32_t> reportedSize;
    OSStatus sizeStatus, dataStatus;
    std::vector<AudioObjectID> listed;
    // Object 1 is the system object, followed by selector, scope and the bytes asked for; 8 is two
    // ids of 4 bytes.
    std::string read;  // the read of the list, "" when none
  } cases[] = {
      {"as listed", {}, 0, 0, {20, 21}, "getPropertyData 1 prs# glob 8"},
      {"no list (an older system)", {}, -1, 0, {}, ""},
      {"read fails", {}, 0, -1, {}, "getPropertyData 1 prs# glob 8"},
      {"size not a multiple of 4", 7u, 0, 0, {20}, "getPropertyData 1 prs# glob 4"},
      {"list shrank after the size query", 16u, 0, 0, {20, 21}, "getPropertyData 1 prs# glob 16"},
  };
  for (const auto& c : cases) {
    FakeAudioHardware fake;
    fake.addProcessObject(20, 100, "a", false);
    fake.addProcessObject(21, 101, "b", false);
    auto& p = fake.property(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
    // Left unset, the size is that of the real list.
    p.reportedSize = c.reportedSize;
    p.sizeStatus = c.sizeStatus;
    p.dataStatus = c.dataStatus;
    std::vector<AudioObjectID> listed;
    for (const auto& o : getCoreAudioProcessObjects(fake)) listed.push_back(o.objectId);
    EXPECT_EQ(listed, c.listed) << c.what;
    const auto calls = fake.calls();
    const bool readMade = std::find(calls.begin(), calls.end(), c.read) != calls.end();
    // Where no read is expected, the failed size query must be the only call made.
    EXPECT_TRUE(c.read.empty() ? calls.size() == 1 : readMade) << c.what;
  }
}

TEST(ResolveProcessObjects, AsksTheAudioServiceAndTheWorkspaceAfresh) {
  FakeAudioHardware fake;
  FakeWorkspace workspace;
  Platform platform{fake, workspace, true};
  // Nothing is registered yet, so neither the pid nor the name can match.
  EXPECT_TRUE(resolveProcessObjects(platform, 100, "", "player").empty());

  fake.addProcessObject(20, 100, "com.example.player", false);
  fake.addProcessObject(21, 300, "com.other", false);
  workspace.apps = {{100, "com.other", "Player", "/usr/bin/player", kActivationPolicyRegular}};
  // The pid finds object 20 directly, so the app's own bundle, which would give 21, is not
  // consulted.
  EXPECT_EQ(resolveProcessObjects(platform, 100, "", ""), std::vector<AudioObjectID>{20});
  // No object or app has pid 700, so the name decides: the app Player brings object 20 by its pid
  // 100 and object 21 by its bundle.
  EXPECT_EQ(resolveProcessObjects(platform, 700, "", "Player"), (std::vector<AudioObjectID>{20, 21}));

  workspace.apps = {{700, "com.other", "Player", "/usr/bin/player", kActivationPolicyRegular}};
  // The app now has pid 700, which owns no object, so its bundle com.other leads to 21 alone.
  EXPECT_EQ(resolveProcessObjects(platform, 700, "", ""), std::vector<AudioObjectID>{21});
}

}  // namespace
