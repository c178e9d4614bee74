/*
 * Checks the rules that turn running applications and audio process objects into the sorted
 * application list. tabulateAudioClients first reduces the process objects to one table by pid and
 * one by bundle; mergeApplications then joins those tables with the applications, and
 * sortListedApps orders the result. Each stage is tested on its own with hand-made input, so the
 * merge cases write their tables directly instead of deriving them from objects.
 */
#include "listing/application_rules.h"

#include <gtest/gtest.h>

namespace {

// Our own pid is 1000, our parent's is 999, and the host is known by its bundle identifier. Rows
// using these values are expected to disappear.
const ListingExclusions exclusions{1000, 999, "com.corvanelle.pro"};

RunningApplication app(std::int32_t pid, std::optional<std::string> bundle, std::optional<std::string> name,
                       std::optional<std::string> exe, std::int64_t policy = kActivationPolicyRegular) {
  return RunningApplication{pid, std::move(bundle), std::move(name), std::move(exe), policy};
}

TEST(AudioClientTables, SkipOurselvesAndTheHostAndKeyBundlesExactly) {
  const std::vector<AudioProcObjectInfo> objects{
      {1, 1000, "com.own", true},           // our own process
      {2, 999, "com.parent", true},         // our parent
      {3, 50, "com.corvanelle.pro", true},  // the host
      {4, 50, "com.a", true},
      {5, 50, "com.a", false},              // a later object of the pid replaces its value
      {6, 60, "com.a", false},              // but a bundle stays running once any object is
      {7, 70, "", true},                    // no bundle entry
      {8, 80, "COM.A", false},              // another bundle identifier
      {9, 90, "COM.CORVANELLE.PRO", true},  // not the host: exact comparison
  };
  const AudioClientTables tables = tabulateAudioClients(objects, exclusions);
  // Pid 50 ends false because object 5 overwrites the true of object 4, while com.a keeps the true
  // from object 4 through objects 5 and 6. Presence matters as well as value: a false entry still
  // says that the process has an audio client.
  const std::unordered_map<std::int32_t, bool> byPid{{50, false}, {60, false}, {70, true}, {80, false}, {90, true}};
  const std::unordered_map<std::string, bool> byBundle{{"com.a", true}, {"COM.A", false}, {"COM.CORVANELLE.PRO", true}};
  EXPECT_EQ(tables.byPid, byPid);
  EXPECT_EQ(tables.byBundle, byBundle);
}

// The clients are given as the pid table, then the bundle table. An expected entry reads pid,
// executable name, bundle identifier, display name, active audio, audio session.
struct MergeCase {
  const char* what;
  std::vector<RunningApplication> apps;
  AudioClientTables clients;
  std::vector<ListedApp> expected;
};

// Applications merge when their keys match without regard to case; the key is the bundle
// identifier, or the executable name where there is none. The session flag needs an entry in
// either table, the active flag a true one. In the first case pids 10 and 11 share a key and just
// 11 is playing, so the single entry keeps the pid and texts of 10 but has both flags set. Table
// lookups and exclusions stay exact, which is why COM.APPLE.FINDER is listed.
TEST(MergeApplications, ChoosesAndMergesEntries) {
  const MergeCase cases[] = {
      {"two instances give one entry, the first one's texts and either's flags",
       {app(10, "com.x.player", "Player", "/opt/Player.app/Player"),
        app(11, "com.x.player", "Player 2", "/opt/Player2.app/Player2")},
       {{{11, true}}, {}},
       {{10, "Player", "com.x.player", "Player", true, true}}},
      {"bundle identifiers differing in case share a key; the bundle table does not",
       {app(10, "com.x.Player", "Player", "/opt/Player"), app(11, "com.x.player", "player", "/opt/player")},
       {{}, {{"com.x.player", true}}},
       {{10, "Player", "com.x.Player", "Player", true, true}}},
      {"an executable name equal to another's bundle identifier",
       {app(10, "org.tool", "Tool", "/usr/bin/tool"), app(20, std::nullopt, "ORG.TOOL", "/usr/bin/ORG.TOOL")},
       {{{20, false}}, {}},
       {{10, "tool", "org.tool", "Tool", false, true}}},
      {"ourselves, our parent, the host, Finder and the Dock are left out",
       {app(1000, "com.own", "Own", "/own"), app(999, "com.parent", "Parent", "/parent"),
        app(30, "com.corvanelle.pro", "Host", "/host"), app(31, "com.apple.finder", "Finder", "/Finder"),
        app(32, "com.apple.dock", "Dock", "/Dock"), app(33, "COM.APPLE.FINDER", "Finder?", "/F")},
       {{{1000, true}, {999, true}, {30, true}, {31, true}, {32, true}}, {}},
       {{33, "F", "COM.APPLE.FINDER", "Finder?", false, false}}},
      {"background applications only with an audio client",
       {app(40, "com.bg.none", "Agent", "/agent", kActivationPolicyAccessory),
        app(41, "com.bg.pid", "Helper", "/helper", kActivationPolicyAccessory),
        app(42, "com.bg.bundle", "Daemon", "/daemon", kActivationPolicyProhibited)},
       {{{41, false}}, {{"com.bg.bundle", true}}},
       {{41, "helper", "com.bg.pid", "Helper", false, true}, {42, "daemon", "com.bg.bundle", "Daemon", true, true}}},
      {"name and executable fallbacks",
       {app(50, std::nullopt, "", "/usr/bin/empty-name"), app(51, std::nullopt, std::nullopt, "/usr/bin/nameless/"),
        app(52, std::nullopt, "Pathless", std::nullopt), app(53, "com.bare", std::nullopt, std::nullopt)},
       {},
       {{50, "empty-name", "", "", false, false},
        {51, "nameless", "", "nameless", false, false},
        {52, "Pathless", "", "Pathless", false, false},
        {53, "App", "com.bare", "App", false, false}}},
      {"a process object of another process marks the app through its bundle",
       {app(60, "com.y", "Y", "/y"), app(61, "com.z", "Z", "/z")},
       {{{60, false}, {61, true}}, {{"com.y", true}, {"com.z", false}}},
       {{60, "y", "com.y", "Y", true, true}, {61, "z", "com.z", "Z", true, true}}},
      {"keys compare by canonical equivalence",
       {app(70, std::nullopt, "A", "/bin/caf\xC3\xA9"), app(71, std::nullopt, "B", "/bin/CAFE\xCC\x81")},
       {{{71, true}}, {}},
       {{70, "caf\xC3\xA9", "", "A", true, true}}},
  };
  // The description is printed on failure, since the loop would otherwise not tell which case
  // broke.
  for (const MergeCase& c : cases) EXPECT_EQ(mergeApplications(c.apps, c.clients, exclusions), c.expected) << c.what;
}

std::vector<std::string> namesOf(const std::vector<ListedApp>& apps) {
  std::vector<std::string> names;
  for (const auto& a : apps) names.push_back(a.name);
  return names;
}

// Leaves the executable name and bundle identifier empty, so the order can come from the flags and
// the name alone; the pid tells equal names apart.
ListedApp named(std::string name, bool active, bool session, std::int32_t pid = 0) {
  return ListedApp{pid, "", "", std::move(name), active, session};
}

// Zulu precedes zeta because it also has a session, and both precede aardvark, which has a session
// but no active audio. Among the rest the empty name comes first, and Émile follows gamma, so the
// accented letter is not sorted as a plain e.
TEST(SortListedApps, ActiveThenSessionThenNameIgnoringCase) {
  std::vector<ListedApp> apps{
      named("gamma", false, false),   named("\xC3\x89mile", false, false),  // Émile
      named("Beta", false, false),    named("zeta", true, false),
      named("alpha", false, false),   named("Mid", false, true),
      named("", false, false),        named("Zulu", true, true),
      named("aardvark", false, true),
  };
  sortListedApps(apps);
  const std::vector<std::string> expected{"Zulu",  "zeta", "aardvark", "Mid",         "",
                                          "alpha", "Beta", "gamma",    "\xC3\x89mile"};
  EXPECT_EQ(namesOf(apps), expected);
}

// Entries whose names compare equal must keep their input order, so the sort has to be stable.
// Same and same stay as 2, 3, and the composed and decomposed spellings of café count as equal and
// stay as 4, 5.
TEST(SortListedApps, KeepsTheOrderOfEqualNames) {
  std::vector<ListedApp> apps{
      named("b", false, false, 1),           named("Same", false, false, 2),         named("same", false, false, 3),
      named("caf\xC3\xA9", false, false, 4), named("CAFE\xCC\x81", false, false, 5), named("a", false, false, 6)};
  sortListedApps(apps);
  std::vector<std::int32_t> pids;
  for (const auto& a : apps) pids.push_back(a.pid);
  EXPECT_EQ(pids, (std::vector<std::int32_t>{6, 1, 4, 5, 2, 3}));
}

}  // namespace
