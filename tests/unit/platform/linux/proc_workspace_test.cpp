/*
 * Runs ProcWorkspace over a made-up /proc and desktop entry folders, and the entry parsing beneath
 * it over plain text. A process found among the audio clients takes its app id from them, any
 * other from its cgroup; the id then finds the desktop entry that settles name and activation
 * policy. The full listing holds only processes with an app id or an audio client, while a lookup
 * by pid also tells of plain ones. Audio clients belong to one workspace object, so they have to
 * be set on it before it is asked. The last workspace tests use the machine's own /proc.
 */
#include "platform/linux/proc_workspace.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/linux/desktop_entries.h"
#include "platform/linux/proc_survey.h"

namespace {

// Wraps a fixed table as the callback that a workspace asks for its audio clients.
ProcWorkspace::AudioClients clients(std::map<std::int32_t, ProcWorkspace::AudioClientProcess> table) {
  // The table is captured by copy, because the parameter is gone by the time the workspace calls
  // this.
  return [table] { return table; };
}

namespace fs = std::filesystem;

// A stand-in for /proc and two folders of desktop entries (user's first, then the system's).
class ProcWorkspaceTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so it needs the string's writable data and not c_str().
    std::string pattern = (fs::temp_directory_path() / "cat-workspace-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "proc");
    fs::create_directories(userApps());
    fs::create_directories(systemApps());
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path userApps() const { return root_ / "home/applications"; }
  fs::path systemApps() const { return root_ / "usr/applications"; }
  // Each call makes a new workspace over the same folders. Files written in between are seen, but
  // audio clients set on one object do not reach the next, so tests that set them keep the object
  // in a variable.
  ProcWorkspace workspace() const {
    return ProcWorkspace((root_ / "proc").string(), {userApps().string(), systemApps().string()});
  }

  // Makes the parent folders first, so a test can name a file in a subfolder or for a pid that has
  // no folder yet.
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  // A process; an empty exe makes it a kernel thread (its exe link cannot be read).
  void process(int pid, const std::string& exe, const std::string& comm, const std::string& cgroupPath) {
    const auto folder = root_ / "proc" / std::to_string(pid);
    fs::create_directories(folder);
    // The target does not have to exist, as only the link's text is read. The tests can so name
    // any program.
    if (!exe.empty()) fs::create_symlink(exe, folder / "exe");
    write(folder / "comm", comm + "\n");
    // A line that begins with "0::" is the form of cgroup version 2, with the path after it.
    write(folder / "cgroup", "0::" + cgroupPath + "\n");
  }
  static std::string entry(const std::string& name, const std::string& extra = "") {
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=x\n" + extra;
  }

  fs::path root_;
};

TEST_F(ProcWorkspaceTest, AMenuApplicationIsRegularAndNamedByItsEntry) {
  // The scope's name carries the id between the launcher and the trailing number:
  // app-gnome-org.example.Player-120.scope gives org.example.Player, which is also the entry's
  // file name without .desktop.
  process(120, "/usr/lib/player/player-bin", "player-bin", "/app.slice/app-gnome-org.example.Player-120.scope");
  write(systemApps() / "org.example.Player.desktop", entry("Example Player"));

  const auto apps = workspace().runningApplications();
  ASSERT_EQ(apps.size(), 1u);
  // The pid of the owning application is left unset for the listing and filled in further down for
  // the lookup by pid.
  RunningApplication expected;
  expected.processIdentifier = 120;
  expected.bundleIdentifier = "org.example.Player";
  expected.localizedName = "Example Player";
  expected.executablePath = "/usr/lib/player/player-bin";
  expected.activationPolicy = kActivationPolicyRegular;
  EXPECT_EQ(apps[0], expected);
  // Asked by pid, the application it belongs to is told too: itself, standing alone.
  expected.applicationProcessIdentifier = 120;
  EXPECT_EQ(workspace().runningApplication(120), expected);
}

// There is no id in session-2.scope, hence no entry to look for: the name falls back to comm and
// the policy to prohibited. The lookup by pid still answers.
TEST_F(ProcWorkspaceTest, AProcessWithoutAppIdIsABackgroundProcessNamedByComm) {
  process(7, "/usr/bin/pw-play", "pw-play", "/user.slice/user-1000.slice/session-2.scope");
  const auto app = workspace().runningApplication(7);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->bundleIdentifier, std::nullopt);
  EXPECT_EQ(app->localizedName, "pw-play");
  EXPECT_EQ(app->executablePath, "/usr/bin/pw-play");
  EXPECT_EQ(app->activationPolicy, kActivationPolicyProhibited);
}

// What the sound system knows of a process's id outranks its cgroup, and finds its entry.
TEST_F(ProcWorkspaceTest, AnAppIdClaimedToTheSoundSystemComesFirst) {
  process(7, "/usr/bin/pw-play", "pw-play", "/app.slice/app-gnome-org.example.Scoped-7.scope");
  process(8, "/usr/bin/pw-play", "pw-play", "/app.slice/app-gnome-org.example.Scoped-8.scope");
  write(systemApps() / "org.example.Declared.desktop", entry("Declared Player"));
  ProcWorkspace w = workspace();
  // Only pid 7 is in the table. Pid 8 shows that a process the sound system does not mention keeps
  // the id from its cgroup.
  w.setAudioClients(clients({{7, {.appId = "org.example.Declared"}}}));
  const auto apps = w.runningApplications();
  ASSERT_EQ(apps.size(), 2u);
  // The listing is in pid order, so index 0 is pid 7 and index 1 is pid 8.
  EXPECT_EQ(apps[0].bundleIdentifier, "org.example.Declared");
  EXPECT_EQ(apps[0].localizedName, "Declared Player");
  // The policy follows the entry of the declared id; the id in the cgroup has no entry that could
  // have made it regular.
  EXPECT_EQ(apps[0].activationPolicy, kActivationPolicyRegular);
  EXPECT_EQ(apps[1].bundleIdentifier, "org.example.Scoped");
  EXPECT_EQ(w.runningApplication(7)->bundleIdentifier, "org.example.Declared");
}

struct EntryCase {
  const char* what;
  const char* userEntry;    // nullptr: no file in the user's folder
  const char* systemEntry;  // nullptr: no file in the system folder
  // Where this is "app", no usable entry was found and the name comes from comm.
  const char* name;
  std::int64_t policy;
};

// ProcWorkspaceTest is a testing::Test already, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class EntryChoice : public ProcWorkspaceTest, public testing::WithParamInterface<EntryCase> {};

TEST_P(EntryChoice, DecidesNameAndPolicy) {
  const auto& c = GetParam();
  // This scope has no launcher part, and its trailing 1 is not the process's pid. Neither keeps
  // the id from being read.
  process(300, "/opt/app/bin/app", "app", "/app.slice/app-org.example.App-1.scope");
  if (c.userEntry) write(userApps() / "org.example.App.desktop", c.userEntry);
  if (c.systemEntry) write(systemApps() / "org.example.App.desktop", c.systemEntry);
  const auto app = workspace().runningApplication(300);
  ASSERT_TRUE(app);
  // The id stays whatever the entries say. Even a hidden or missing entry changes only the name
  // and the policy.
  EXPECT_EQ(app->bundleIdentifier, "org.example.App") << c.what;
  EXPECT_EQ(app->localizedName, c.name) << c.what;
  EXPECT_EQ(app->activationPolicy, c.policy) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Entries, EntryChoice,
    testing::Values(EntryCase{"no entry", nullptr, nullptr, "app", kActivationPolicyProhibited},
                    EntryCase{"system entry", nullptr, "[Desktop Entry]\nName=System App\n", "System App",
                              kActivationPolicyRegular},
                    EntryCase{"user entry wins", "[Desktop Entry]\nName=Mine\n", "[Desktop Entry]\nName=Theirs\n",
                              "Mine", kActivationPolicyRegular},
                    EntryCase{"not in menus", nullptr, "[Desktop Entry]\nName=Helper\nNoDisplay=true\n", "Helper",
                              kActivationPolicyProhibited},
                    EntryCase{"NoDisplay false", nullptr, "[Desktop Entry]\nName=Shown\nNoDisplay=false\n", "Shown",
                              kActivationPolicyRegular},
                    // A hidden entry is a deleted one, and it hides the system's entry too.
                    EntryCase{"hidden by the user", "[Desktop Entry]\nName=Gone\nHidden=true\n",
                              "[Desktop Entry]\nName=Theirs\n", "app", kActivationPolicyProhibited},
                    EntryCase{"entry without a name", nullptr, "[Desktop Entry]\nExec=app\n", "app",
                              kActivationPolicyProhibited}),
    [](const testing::TestParamInfo<EntryCase>& info) {
      // Test names may not hold blanks, so "user entry wins" becomes user_entry_wins.
      std::string name = info.param.what;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

TEST_F(ProcWorkspaceTest, AnEntryInASubfolderHasTheFolderInItsId) {
  process(55, "/usr/bin/konsole", "konsole", "/app.slice/app-kde4-konsole-1.scope");
  // A desktop entry's id joins the folders below the applications folder with hyphens, so this
  // file is kde4-konsole.
  write(systemApps() / "kde4/konsole.desktop", entry("Konsole"));
  // app-kde4-konsole-1.scope reads as launcher "kde4", app "konsole"; the entry's id is kde4-konsole.
  process(56, "/usr/bin/konsole", "konsole", "/app.slice/app-kde4\\x2dkonsole-1.scope");
  // The capital letter tells the sources apart: comm says konsole, the entry says Konsole. Pid 55
  // reads as plain konsole, for which there is no entry.
  EXPECT_EQ(workspace().runningApplication(55)->localizedName, "konsole");
  // In a systemd unit name \x2d is an escaped hyphen. It does not part launcher and app, so the id
  // becomes kde4-konsole and the entry is found.
  EXPECT_EQ(workspace().runningApplication(56)->localizedName, "Konsole");
}

TEST_F(ProcWorkspaceTest, ListsUserProcessesByPidAndSkipsKernelThreadsAndOtherEntries) {
  // Pids 10 and 9 are chosen because sorting by text would put "10" before "9"; the order has to
  // be by number.
  process(10, "/usr/bin/b", "b", "/");
  process(9, "/usr/bin/a", "a", "/app.slice/app-org.example.A-9.scope");
  process(2, "", "kthreadd", "/");
  // Folders and files whose names are not numbers are no processes, even when they hold a comm.
  write(root_ / "proc/self/comm", "x\n");
  write(root_ / "proc/sys/x", "x\n");
  write(root_ / "proc/uptime", "1.0 1.0\n");
  ProcWorkspace w = workspace();
  // Pid 10 has no app id in its cgroup and is listed only because it plays. Pid 9 is listed for
  // its id.
  w.setAudioClients(clients({{10, {}}}));
  std::vector<std::int32_t> pids;
  for (const auto& app : w.runningApplications()) pids.push_back(app.processIdentifier);
  EXPECT_EQ(pids, (std::vector<std::int32_t>{9, 10}));
  // The three ways to have no answer by pid: no readable executable, no such folder, and 0, which
  // is no process's pid.
  EXPECT_EQ(workspace().runningApplication(2), std::nullopt);
  EXPECT_EQ(workspace().runningApplication(11), std::nullopt);
  EXPECT_EQ(workspace().runningApplication(0), std::nullopt);
}

TEST_F(ProcWorkspaceTest, AProcessWithNeitherAppIdNorAudioClientIsNoListedApplication) {
  // Both processes lack an app id. What sets 31 apart is its place in the audio clients' table,
  // and an empty record is enough for that.
  process(30, "/usr/bin/daemon", "daemon", "/system.slice/thing.service");
  process(31, "/usr/bin/player", "player", "/user.slice/session-1.scope");
  ProcWorkspace w = workspace();
  w.setAudioClients(clients({{31, {}}}));
  const auto apps = w.runningApplications();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].processIdentifier, 31);
  EXPECT_EQ(apps[0].localizedName, "player");
  // Asked by pid, any process of the user is told.
  EXPECT_EQ(w.runningApplication(30)->executablePath, "/usr/bin/daemon");
}

// A process that only the sound server's view holds (outside the program's sandbox), or whose
// /proc entry tells nothing, is described from what its clients declare; a process of /proc
// under the same number is another one.
TEST_F(ProcWorkspaceTest, AProcessOnlyTheSoundServerKnowsIsDescribedFromItsClients) {
  // The server's view has a 3 of its own in the table below. This one neither plays nor has an id,
  // so the listing must leave it out and not merge the two.
  process(3, "/usr/bin/host", "host", "/");
  process(1, "", "init", "/");  // its executable cannot be read
  write(systemApps() / "org.example.Outside.desktop", entry("Outside Player"));
  ProcWorkspace w = workspace();
  // The flag inOwnView = false says that the number is not a pid of this /proc. Client 1 leaves it
  // at its default, so its record belongs to the process 1 made above.
  w.setAudioClients(clients({
      {3, {.appId = "org.example.Outside", .name = "Player", .binary = "pw-cat", .inOwnView = false}},
      {4242, {.name = "paplay", .binary = "pacat", .inOwnView = false}},
      {1, {.binary = "sleeper"}},
  }));
  const auto apps = w.runningApplications();
  // Finds by pid and executable together, because a pid alone does not say which of two views an
  // application came from.
  const auto described = [&](std::int32_t pid, const std::string& exe) {
    return std::find_if(apps.begin(), apps.end(), [&](const RunningApplication& app) {
      return app.processIdentifier == pid && app.executablePath == exe;
    });
  };
  ASSERT_NE(described(3, "pw-cat"), apps.end());
  // The name comes from the best source there is: the entry of the app id before the declared name
  // "Player".
  EXPECT_EQ(described(3, "pw-cat")->localizedName, "Outside Player");
  EXPECT_EQ(described(3, "pw-cat")->bundleIdentifier, "org.example.Outside");
  EXPECT_EQ(described(3, "pw-cat")->activationPolicy, kActivationPolicyRegular);
  ASSERT_NE(described(4242, "pacat"), apps.end());
  // With no id there is no entry, so the declared name is used, ahead of the binary pacat.
  EXPECT_EQ(described(4242, "pacat")->localizedName, "paplay");
  EXPECT_EQ(described(4242, "pacat")->bundleIdentifier, std::nullopt);
  ASSERT_NE(described(1, "sleeper"), apps.end());
  // With neither an entry nor a declared name, the binary serves as both name and executable.
  EXPECT_EQ(described(1, "sleeper")->localizedName, "sleeper");
  EXPECT_EQ(described(3, "/usr/bin/host"), apps.end()) << "neither an audio client nor an app";
  // One application for each of the three clients and nothing else.
  EXPECT_EQ(apps.size(), 3u);
  // Asked by pid, the server's view of that pid answers, and /proc fills in what it cannot.
  EXPECT_EQ(w.runningApplication(3)->executablePath, "pw-cat");
  EXPECT_EQ(w.runningApplication(1)->executablePath, "sleeper");
  EXPECT_EQ(w.runningApplication(4242)->localizedName, "paplay");
}

// The first process of a pid namespace is a sandbox's launcher: no application, even with the
// sandbox's app id (seen from inside, where it is pid 1, or from outside), unless it plays.
TEST_F(ProcWorkspaceTest, ASandboxsLauncherIsNoApplication) {
  // The app id alone would list this process. What rules it out is its status file: the last
  // number of NSpid is 1, the first process of its namespace.
  process(1, "/usr/bin/bwrap", "bwrap", "/app.slice/app-flatpak-org.example.Host-1.scope");
  write(root_ / "proc/1/status", "Name:\tbwrap\nNSpid:\t1\n");
  process(7001, "/usr/bin/bwrap", "bwrap", "/app.slice/app-flatpak-org.example.Host-1.scope");
  // The same launcher seen from outside: pid 7001 here, but 1 in its own namespace.
  write(root_ / "proc/7001/status", "Name:\tbwrap\nNSpid:\t7001\t1\n");
  process(7002, "/app/bin/host", "host", "/app.slice/app-flatpak-org.example.Host-1.scope");
  // Inner pid 2 is an ordinary process of the sandbox, so it remains as the application.
  write(root_ / "proc/7002/status", "Name:\thost\nNSpid:\t7002\t2\n");
  ProcWorkspace w = workspace();
  const auto apps = w.runningApplications();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].processIdentifier, 7002);
  EXPECT_EQ(w.runningApplication(1), std::nullopt);
  // Setting the clients again takes effect on the same workspace. Being an audio client overrides
  // the launcher rule.
  w.setAudioClients(clients({{1, {.binary = "player"}}}));
  // The path is the one in /proc and not the declared "player": what a client declares fills in
  // only what /proc cannot tell.
  EXPECT_EQ(w.runningApplication(1)->executablePath, "/usr/bin/bwrap") << "a first process that plays";
}

TEST_F(ProcWorkspaceTest, AnAudioClientsAppIdIsTakenAsTheSoundSystemTellsIt) {
  // The sound-system backend read the cgroup already; an empty id stays empty.
  process(40, "/usr/bin/player", "player", "/app.slice/app-org.example.Player-40.scope");
  ProcWorkspace w = workspace();
  // The record is there but its app id is empty. That counts as an answer, so the id in the cgroup
  // is not used after all, unlike for a process missing from the table.
  w.setAudioClients(clients({{40, {}}}));
  const auto apps = w.runningApplications();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].bundleIdentifier, std::nullopt);
}

TEST_F(ProcWorkspaceTest, AlongListComesWholeAndInPidOrder) {
  // Enough processes that several workers share them.
  std::vector<std::int32_t> expected;
  for (int pid = 1000; pid < 1400; ++pid) {
    // Every third process has no id and must drop out, which leaves gaps in the run: 1002 is
    // skipped, 1003 and 1004 stay.
    const bool hasAppId = pid % 3 != 0;
    // Seven ids are shared among all the processes. Pid 1004 gives 1004 % 7 = 3, so its scope is
    // app-org.example.P3-1004.scope.
    process(pid, "/usr/bin/p" + std::to_string(pid), "p",
            hasAppId ? "/app.slice/app-org.example.P" + std::to_string(pid % 7) + "-" + std::to_string(pid) + ".scope"
                     : "/");
    if (hasAppId) expected.push_back(pid);
  }
  // Only P3 has an entry, so an entry matched to the wrong process would show in the names: 1004
  // must be "Three" and 1003 must be "p".
  write(systemApps() / "org.example.P3.desktop", entry("Three"));
  std::vector<std::int32_t> pids;
  for (const auto& app : workspace().runningApplications()) {
    pids.push_back(app.processIdentifier);
    EXPECT_EQ(app.bundleIdentifier, "org.example.P" + std::to_string(app.processIdentifier % 7));
    EXPECT_EQ(app.localizedName, app.processIdentifier % 7 == 3 ? "Three" : "p") << app.processIdentifier;
  }
  // Comparing the whole list catches a lost process, a doubled one and parts joined in the wrong
  // order.
  EXPECT_EQ(pids, expected);
}

TEST_F(ProcWorkspaceTest, AReplacedExecutableKeepsItsPath) {
  // The kernel adds " (deleted)" to the link's target once the file has been removed or replaced,
  // as an update does to a running program. The suffix is not part of the path.
  process(77, "/usr/bin/player (deleted)", "player", "/");
  EXPECT_EQ(workspace().runningApplication(77)->executablePath, "/usr/bin/player");
}

TEST_F(ProcWorkspaceTest, ProcessesOfOtherUsersAreLeftOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a process folder another owner";
  process(400, "/usr/bin/other", "other", "/");
  // Only the folder changes hands, while the files in it keep their owner. The owner of the pid's
  // folder is thus what decides whose process it is.
  ASSERT_EQ(lchown((root_ / "proc/400").c_str(), 54321, 54321), 0);
  EXPECT_EQ(workspace().runningApplication(400), std::nullopt);
  EXPECT_TRUE(workspace().runningApplications().empty());
}

TEST(RealProcWorkspace, FindsThisProcess) {
  ProcWorkspace workspace;
  // The test may well be run from a place that gives it no app id, so it is entered as an audio
  // client to be sure of its place in the listing.
  workspace.setAudioClients(clients({{getpid(), {}}}));
  const auto self = workspace.runningApplication(static_cast<std::int32_t>(getpid()));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->executablePath, fs::read_symlink("/proc/self/exe").string());
  const auto apps = workspace.runningApplications();
  // The listing has to agree with the lookup by pid on the executable, not only contain the pid.
  EXPECT_TRUE(std::any_of(apps.begin(), apps.end(), [&](const RunningApplication& app) {
    return app.processIdentifier == self->processIdentifier && app.executablePath == self->executablePath;
  }));
  // Kernel threads (pid 2 is kthreadd) are no applications.
  EXPECT_EQ(workspace.runningApplication(2), std::nullopt);
}

// A listing's walk started before the sound server told its clients: an audio client's
// process that has no app id (this one), whose names the walk did not read, is described
// all the same; the next listing walks /proc again.
TEST(RealProcWorkspace, AWalkStartedAheadDescribesTheClientsToldAfterIt) {
  // This has to come before the clients are set, or the walk would not be one that started without
  // knowing them.
  surveyProcAhead();
  ProcWorkspace workspace;
  // The empty app id gives the process nothing but its place in this table to be listed for.
  workspace.setAudioClients(clients({{getpid(), {.appId = "", .name = "tap test", .binary = "", .inOwnView = true}}}));
  for (const char* listing : {"ahead", "again"}) {
    const auto apps = workspace.runningApplications();
    const auto self = std::find_if(apps.begin(), apps.end(), [](const RunningApplication& app) {
      return app.processIdentifier == static_cast<std::int32_t>(getpid());
    });
    ASSERT_NE(self, apps.end()) << listing;
    // The empty binary cannot be the source of this path, so it must have been read from /proc in
    // both rounds.
    EXPECT_EQ(self->executablePath, fs::read_symlink("/proc/self/exe").string()) << listing;
  }
}

struct ParseCase {
  const char* text;
  // Empty when the text is no usable entry, which is not the same as an entry that is hidden or
  // kept out of menus.
  std::optional<DesktopEntry> entry;
};

class DesktopEntryText : public testing::TestWithParam<ParseCase> {};

// No locales are passed here, so a translated key such as Name[de] is passed over.
TEST_P(DesktopEntryText, Parses) { EXPECT_EQ(parseDesktopEntry(GetParam().text), GetParam().entry) << GetParam().text; }

INSTANTIATE_TEST_SUITE_P(
    Files, DesktopEntryText,
    testing::Values(ParseCase{"[Desktop Entry]\nName=Player\n", DesktopEntry{"Player", false, false}},
                    ParseCase{
                        "# comment\n\n[Desktop Entry]\nName[de]=Spieler\nName = Two\\sWords\\\\ \nNoDisplay=true\n",
                        DesktopEntry{"Two Words\\", true, false}},
                    ParseCase{"[Desktop Entry]\r\nName=Dos\r\nHidden=true\r\n", DesktopEntry{"Dos", false, true}},
                    // Keys of other groups do not count.
                    ParseCase{"[Desktop Entry]\nName=Main\n[Desktop Action new]\nName=New Window\nNoDisplay=true\n",
                              DesktopEntry{"Main", false, false}},
                    ParseCase{"[Other]\nName=Wrong\n", std::nullopt}, ParseCase{"Name=No Group\n", std::nullopt},
                    ParseCase{"[Desktop Entry]\nExec=x\n", std::nullopt}, ParseCase{"", std::nullopt}));

// The user's language picks the Name: the best match of the locale's parts, else the plain
// Name.
struct LocalizedCase {
  // These stand for the environment variables as getenv gives them: nullptr for one that is not
  // set.
  const char* lcAll;
  const char* lcMessages;
  const char* lang;
  const char* name;
};
class LocalizedName : public testing::TestWithParam<LocalizedCase> {};

TEST_P(LocalizedName, IsTheBestMatchOfTheMessagesLocale) {
  // Name[fr] stands only in an action's group, so a French user must not get "Autre". The names
  // for de and de_AT, and for sr and sr@latin, let a close match compete with a closer one.
  const char* text =
      "[Desktop Entry]\nName=Player\nName[de]=Spieler\nName[de_AT]=Abspieler\nName[sr@latin]=Plejer\n"
      "Name[sr]=Плејер\nName[pt_BR]=Reprodutor\\sBR\n[Desktop Action x]\nName[fr]=Autre\n";
  const auto& c = GetParam();
  // nameLocales turns the variables into the locales to try. The encoding does not count:
  // de_AT.UTF-8 finds de_AT before de, and de_DE.UTF-8, which has no name of its own, falls back
  // to de.
  const auto entry = parseDesktopEntry(text, nameLocales(c.lcAll, c.lcMessages, c.lang));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, c.name);
}

// The modifier outweighs the bare language, so sr_RS.UTF-8@latin gives "Plejer" and sr_RS the
// Cyrillic name. An LC_ALL of "C" is set and wins over the German LC_MESSAGES, yet names no
// language, so the plain Name is used.
INSTANTIATE_TEST_SUITE_P(Locales, LocalizedName,
                         testing::Values(LocalizedCase{nullptr, nullptr, "de_DE.UTF-8", "Spieler"},
                                         LocalizedCase{nullptr, nullptr, "de_AT.UTF-8", "Abspieler"},
                                         LocalizedCase{nullptr, nullptr, "de", "Spieler"},
                                         // No French name in the main group: the plain one.
                                         LocalizedCase{nullptr, nullptr, "fr_FR.UTF-8", "Player"},
                                         LocalizedCase{nullptr, nullptr, "sr_RS.UTF-8@latin", "Plejer"},
                                         LocalizedCase{nullptr, nullptr, "sr_RS", "Плејер"},
                                         LocalizedCase{nullptr, nullptr, "pt_BR.UTF-8", "Reprodutor BR"},
                                         // LC_ALL over LC_MESSAGES over LANG; an empty one does not count.
                                         LocalizedCase{"de_AT.UTF-8", "fr_FR.UTF-8", "en_US.UTF-8", "Abspieler"},
                                         LocalizedCase{"", "de_DE.UTF-8", "fr_FR.UTF-8", "Spieler"},
                                         LocalizedCase{"C", "de_DE.UTF-8", nullptr, "Player"},
                                         LocalizedCase{nullptr, nullptr, "C.UTF-8", "Player"},
                                         LocalizedCase{nullptr, nullptr, nullptr, "Player"}));

// The arguments are the values of XDG_DATA_HOME, XDG_DATA_DIRS and HOME. The user's folder comes
// first because the first folder with an entry wins.
TEST(DesktopFolders, FollowTheXdgVariablesInPrecedenceOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(desktopApplicationFolders(nullptr, nullptr, "/home/u"),
            (V{"/home/u/.local/share/applications", "/usr/local/share/applications", "/usr/share/applications"}));
  // An empty variable counts as one that is not set, so the defaults apply again.
  EXPECT_EQ(desktopApplicationFolders("", "", "/home/u"),
            (V{"/home/u/.local/share/applications", "/usr/local/share/applications", "/usr/share/applications"}));
  // A slash at the end is not doubled. The relative path and the empty part between two colons are
  // left out, and the order of the rest is kept.
  EXPECT_EQ(desktopApplicationFolders("/data/", "/a:relative/b::/var/lib/flatpak/exports/share", nullptr),
            (V{"/data/applications", "/a/applications", "/var/lib/flatpak/exports/share/applications"}));
  // With neither XDG_DATA_HOME nor HOME there is no user folder to name, and only the system's
  // remain.
  EXPECT_EQ(desktopApplicationFolders(nullptr, "/x", nullptr), (V{"/x/applications"}));
}

}  // namespace
