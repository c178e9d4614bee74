/*
 * Pins down the order in which a target's bundle, pid, running application and executable name are
 * tried against a fixed set of process objects and apps. The tables share those two lists, so
 * changing an entry can alter the expected ids of several cases. matchProcessObjects is checked
 * for one target at a time, then matchTargetsObjects for several, where results are joined in
 * target order without repeats.
 */
#include "audio/target_resolution.h"

#include <gtest/gtest.h>

namespace {

// Takes the executable before the display name, while RunningApplication stores the name first;
// the initializer below swaps them.
RunningApplication app(std::int32_t pid, std::optional<std::string> bundle, std::optional<std::string> exe,
                       std::optional<std::string> name, std::int32_t application = 0) {
  return RunningApplication{pid,        std::move(bundle), std::move(name), std::move(exe), kActivationPolicyRegular,
                            application};
}

// Object 12 extends the bundle of 10 and 11, to catch prefix matching. Object 13 has an empty
// bundle, so it can be reached only through pid 300, and an empty bundle in a target must not
// select it.
const std::vector<AudioProcObjectInfo> objects{
    {10, 100, "com.example.Player", false},
    {11, 101, "com.example.player", true},  // a second instance, reported in other case
    {12, 200, "com.example.player.helper", false},
    {13, 300, "", false},
    {14, 400, "com.other.app", false},
    {15, 500, "org.caf\xC3\xA9", false},                       // é as one code point
    {16, 600, "org.\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", false},  // org.οδος
};

// List order matters for names: "tool" meets pid 900 first, finds no objects there and goes on to
// pid 300, which owns object 13.
const std::vector<RunningApplication> apps{
    app(900, std::nullopt, "/opt/tool/bin/tool", "Tool"),  // matches "tool" but has no objects
    app(300, std::nullopt, "/usr/bin/tool", "Other Tool"),
    app(901, "COM.EXAMPLE.PLAYER", "/Applications/Player.app/Contents/MacOS/Player", "Music Player"),
    app(200, std::nullopt, "/usr/lib/player/helper", std::nullopt),
    app(902, "org.cafe\xCC\x81", "/usr/bin/cafe", "\xC4\xB0stanbul"),              // é as e + U+0301; İstanbul
    app(600, "org.\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", std::nullopt, std::nullopt),  // org.ΟΔΟΣ
};

// A pid of 0 and empty strings stand for options not given; targetApp is the running application
// of targetPid, if there is one.
struct Case {
  const char* what;
  std::int32_t targetPid;
  std::string bundleId;
  std::string exeName;
  std::optional<RunningApplication> targetApp;
  std::vector<AudioObjectID> expected;
};

// Rules run from bundle, pid and the helper's application to the app's bundle and then names, and
// a rule that finds nothing passes on to the next. For pid 702, the pid and its application 800
// own no objects, so com.other.app gives 14. The sigma cases need lower-casing rather than case
// folding, which would make the final and medial forms equal.
TEST(MatchProcessObjects, AppliesTheFirstRuleThatKeepsAnything) {
  const Case cases[] = {
      {"bundle, ignoring case, not its prefix extensions", 0, "COM.example.player", "", {}, {10, 11}},
      {"bundle outranks the pid", 100, "com.other.app", "", {}, {14}},
      {"a bundle prefix does not match", 0, "com.example", "", {}, {}},
      {"a bundle with no objects passes to the pid", 300, "com.absent", "", {}, {13}},
      {"pid before the target app's bundle", 100, "", "", app(100, "com.other.app", {}, {}), {10}},
      {"target app's bundle, ignoring case", 700, "", "", app(700, "COM.OTHER.APP", {}, {}), {14}},
      {"target app without bundle", 700, "", "", app(700, std::nullopt, {}, {}), {}},
      {"target app with empty bundle", 700, "", "", app(700, "", {}, {}), {}},
      {"a helper process: its application's objects", 701, "", "", app(701, {}, {}, {}, 300), {13}},
      {"a helper's own objects first", 200, "", "", app(200, {}, {}, {}, 300), {12}},
      {"a helper of an application without objects, then its bundle",
       702,
       "",
       "",
       app(702, "com.other.app", {}, {}, 800),
       {14}},
      {"executable, first app with objects", 0, "", "TOOL", {}, {13}},
      {"executable, objects by the app's bundle", 0, "", "player", {}, {10, 11}},
      {"display name when the executable differs", 0, "", "music player", {}, {10, 11}},
      {"an app without bundle keeps only its pid", 0, "", "helper", {}, {12}},
      {"executable names are not prefixes", 0, "", "play", {}, {}},
      {"pid given but without objects, then executable", 800, "", "helper", {}, {12}},
      {"nothing given", 0, "", "", {}, {}},
      {"negative pid", -1, "", "", {}, {}},
      {"bundle in other composition", 0, "ORG.CAFE\xCC\x81", "", {}, {15}},
      {"app bundle in other composition", 0, "", "cafe", {}, {15}},
      {"dotted capital I lowers to i + U+0307", 0, "", "i\xCC\x87stanbul", {}, {15}},
      {"and so not to a plain i", 0, "", "istanbul", {}, {}},
      {"final sigma", 0, "org.\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "", {}, {16}},
      {"medial sigma is another letter", 0, "org.\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83", "", {}, {}},
  };
  // Vectors are compared, so the order of the ids counts as well.
  for (const Case& c : cases)
    EXPECT_EQ(matchProcessObjects(objects, c.targetPid, c.bundleId, c.exeName, c.targetApp, apps), c.expected)
        << c.what;
}

// The bundle, pid, name and running app are all given, so only the empty object list can explain
// an empty result.
TEST(MatchProcessObjects, NoObjectsGiveNothing) {
  EXPECT_TRUE(matchProcessObjects({}, 100, "com.example.player", "player", app(100, "x", {}, {}), apps).empty());
}

TEST(MatchTargetsObjects, EveryTargetResolvedAloneEachObjectOnce) {
  struct TargetsCase {
    const char* what;
    std::vector<AppTarget> targets;
    std::vector<AudioObjectID> expected;
  };
  // Ids follow the order of the targets, not of the object list: com.other.app before pid 100
  // gives 14, then 10. In the repeated case pid 100 gives 10, the bundle gives 10 and 11, and the
  // second 10 is left out.
  const TargetsCase cases[] = {
      {"two applications, in the order named", {{.pid = 300}, {.bundleId = "com.other.app"}}, {13, 14}},
      {"one named twice, by pid and by app id", {{.pid = 100}, {.bundleId = "com.example.player"}}, {10, 11}},
      {"each alone: the first rule of one does not hide another's",
       {{.bundleId = "com.other.app"}, {.pid = 100}},
       {14, 10}},
      {"an unknown target adds nothing", {{.pid = 4242}, {.exeName = "nothing"}, {.exeName = "tool"}}, {13}},
      {"the target of no option adds nothing", {{}, {.pid = 200}}, {12}},
      {"none", {}, {}},
  };
  for (const TargetsCase& c : cases) EXPECT_EQ(matchTargetsObjects(objects, c.targets, {}, apps), c.expected) << c.what;
  // A target's running application is its own: a helper's root is looked up for it alone.
  EXPECT_EQ(matchTargetsObjects(objects, {{.pid = 701}, {.pid = 702}},
                                {app(701, {}, {}, {}, 300), app(702, "com.other.app", {}, {}, 800)}, apps),
            (std::vector<AudioObjectID>{13, 14}));
}

}  // namespace
