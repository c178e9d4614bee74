/*
 * Checks how a Linux process gets its application id: from systemd unit names in a cgroup path,
 * from a Flatpak info file, and from both for a given pid. The text rules come first, as tables of
 * input beside the expected id. The FakeProc tests then build a temporary tree shaped like /proc
 * and cgroup mounts, and pass its root to appIdForPid or its mounts to readCgroupMembership. The
 * membership one walk returns goes into later appIdForPid calls, where it replaces the cgroup
 * files of the processes it covers. The RealProc tests compare two routes to the answer for the
 * running test process.
 */
#include "platform/linux/process_identity.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

struct PathCase {
  const char* path;
  const char* appId;
};

// The suites below share one test body, so a new path shape needs only another PathCase. An empty
// appId means that the path names no application.
class CgroupPath : public testing::TestWithParam<PathCase> {};

// The path goes into the failure message because the generated test names carry only a case index.
TEST_P(CgroupPath, GivesTheDesktopFileIdOfTheInnermostUnit) {
  EXPECT_EQ(appIdFromCgroupPath(GetParam().path), GetParam().appId) << GetParam().path;
}

// Ends in a slash so that a unit name can be appended directly.
constexpr const char* kUserApps = "/user.slice/user-1000.slice/user@1000.service/app.slice/";

// A scope's name loses "app-", an optional launcher and the trailing number:
// app-gnome-google-chrome-5678.scope keeps google-chrome. The dash inside the id has to survive
// whether or not systemd's escape \x2d was used for it.
INSTANTIATE_TEST_SUITE_P(
    SystemdScopes, CgroupPath,
    testing::Values(
        PathCase{"/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-org.gnome.Terminal-4711.scope",
                 "org.gnome.Terminal"},
        PathCase{"/app.slice/app-org.gnome.Evince-12345.scope", "org.gnome.Evince"},  // no launcher
        PathCase{"/app.slice/app-flatpak-org.telegram.desktop-12345.scope", "org.telegram.desktop"},
        PathCase{"/app.slice/app-gnome-google\\x2dchrome-5678.scope", "google-chrome"},  // escaped dash
        PathCase{"/app.slice/app-gnome-google-chrome-5678.scope", "google-chrome"},      // dash left unescaped
        // A browser's audio process lives in a sub-group of the browser's scope.
        PathCase{"/app.slice/app-gnome-org.example.Browser-99.scope/audio", "org.example.Browser"}));

// What follows the @ is an instance and is dropped, be it a number or a word such as x1. The
// "worker" case has no unit suffix of its own, so the slice around it still gives the id.
INSTANTIATE_TEST_SUITE_P(
    SystemdServicesAndSlices, CgroupPath,
    testing::Values(PathCase{"/app.slice/app-gnome-org.gnome.Evince@12345.service", "org.gnome.Evince"},
                    PathCase{"/app.slice/app-KDE-org.kde.okular@12345.service", "org.kde.okular"},
                    PathCase{"/app.slice/app-org.kde.amarok.service", "org.kde.amarok"},
                    PathCase{"/app.slice/app-org.kde.amarok@x1.service", "org.kde.amarok"},
                    PathCase{"/app.slice/app-gnome-org.gnome.Nautilus.service", "org.gnome.Nautilus"},
                    // The older form, with the random part after a dash.
                    PathCase{"/app.slice/app-gnome-org.gnome.Evince-12345.service", "org.gnome.Evince"},
                    PathCase{"/app.slice/app-org.example.Player.slice/worker", "org.example.Player"}));

// A snap's id joins the snap and the app with an underscore: snap.my-snap.my-app becomes
// my-snap_my-app. The UUID may follow a dash or a dot, in either letter case, and its own dashes
// must not be confused with those of the names. A hook is not an app and gives no id.
INSTANTIATE_TEST_SUITE_P(
    Snaps, CgroupPath,
    testing::Values(
        PathCase{"/app.slice/snap.hello-world.sh-4706fe54-7802-4808-aa7e-ae8b567239e0.scope", "hello-world_sh"},
        PathCase{"/app.slice/snap.firefox.firefox.4706fe54-7802-4808-aa7e-ae8b567239e0.scope", "firefox_firefox"},
        PathCase{"/app.slice/snap.my-snap.my-app-4706FE54-7802-4808-AA7E-AE8B567239E0.scope", "my-snap_my-app"},
        PathCase{"/system.slice/snap.spotify.spotify.service", "spotify_spotify"},
        PathCase{"/app.slice/snap.foo.hook.configure-4706fe54-7802-4808-aa7e-ae8b567239e0.scope", ""}));

// app.slice holds applications but is none itself, and "app-.scope" has the prefix with nothing
// left for an id.
INSTANTIATE_TEST_SUITE_P(NotApplications, CgroupPath,
                         testing::Values(PathCase{"/", ""}, PathCase{"", ""}, PathCase{"/system.slice/ssh.service", ""},
                                         PathCase{"/user.slice/user-1000.slice/session-2.scope", ""},
                                         PathCase{"/user.slice/user-1000.slice/user@1000.service/init.scope", ""},
                                         PathCase{"/user.slice/user-1000.slice/user@1000.service/app.slice", ""},
                                         // A shell that a terminal started is not the terminal.
                                         PathCase{"/app.slice/app-org.gnome.Terminal.slice/vte-spawn-1c2d.scope", ""},
                                         PathCase{"/app.slice/app-.scope", ""}, PathCase{"/docker/4f2a9b", ""}));

// The app id of a /proc/PID/cgroup file: the unified hierarchy's line, else the systemd one's
// of a hybrid layout; other controllers and malformed lines say nothing.
TEST(CgroupFile, TakesTheAppIdFromTheHierarchyThatNamesUnits) {
  // In the hybrid case the unified line exists, but its path is the root and names no unit, so the
  // systemd line has to answer. The next case lists the systemd line first, which shows that rank
  // and not file order decides. Only the first two colons of a line separate fields; later ones
  // belong to the path.
  const struct {
    const char* what;
    std::string file;
    std::string appId;
  } cases[] = {
      {"the unified hierarchy", std::string("0::") + kUserApps + "app-gnome-org.example.Player-3.scope\n",
       "org.example.Player"},
      {"the systemd hierarchy of a hybrid layout",
       std::string("12:cpu,cpuacct:/\n4:memory:/app.slice/app-org.example.Other-1.scope\n") +
           "1:name=systemd:" + kUserApps + "app-org.example.Player-3.scope\n0::/\n",
       "org.example.Player"},
      {"the unified hierarchy first",
       "1:name=systemd:/app.slice/app-org.example.Old-1.scope\n0::/app.slice/app-org.example.New-1.scope\n",
       "org.example.New"},
      {"other controllers and malformed lines", "4:memory:/app.slice/app-org.example.Other-1.scope\nnonsense\n0::\n",
       ""},
      {"an empty file", "", ""},
      {"colons of the path kept", "0::/app.slice/app-org.example.A:B-1.scope\n", "org.example.A:B"},
  };
  for (const auto& c : cases) EXPECT_EQ(appIdFromCgroupFile(c.file), c.appId) << c.what;
}

TEST(FlatpakInfo, TakesTheApplicationName) {
  EXPECT_EQ(flatpakAppIdFromInfo("[Application]\nname=org.mozilla.firefox\nruntime=runtime/org.freedesktop.Platform/"
                                 "x86_64/23.08\n\n[Instance]\ninstance-id=1234\n"),
            "org.mozilla.firefox");
  // The wrong name comes first, in another section, so taking the first "name" key of the file
  // would fail. Comment lines are skipped, and blanks around the key and the value are trimmed.
  EXPECT_EQ(
      flatpakAppIdFromInfo("# made by flatpak\n[Instance]\nname=wrong\n[Application]\n  name = org.example.App  \n"),
      "org.example.App");
}

// The name key counts in [Application] alone, even when that section is present and lacks one. An
// empty result lets appIdForPid go on to the cgroup, as process 44 below shows.
TEST(FlatpakInfo, ARuntimeOrAnEmptyFileHasNone) {
  EXPECT_EQ(flatpakAppIdFromInfo("[Runtime]\nname=org.freedesktop.Platform\n"), "");
  EXPECT_EQ(flatpakAppIdFromInfo("[Application]\nruntime=x\n[Instance]\nname=wrong\n"), "");
  EXPECT_EQ(flatpakAppIdFromInfo(""), "");
}

TEST(UnitNameEscapes, AreUndoneWhereWellFormed) {
  EXPECT_EQ(unescapeUnitName("google\\x2dchrome"), "google-chrome");
  // An escape takes exactly two hex digits: 41 is A and 62 is b, while the c after them is plain
  // text.
  EXPECT_EQ(unescapeUnitName("\\x41\\x62c"), "Abc");
  // Here and in the next two checks the escape is incomplete: one digit, digits that are not hex,
  // and a lone backslash at the end. Such text is kept unchanged.
  EXPECT_EQ(unescapeUnitName("a\\x2"), "a\\x2");
  EXPECT_EQ(unescapeUnitName("a\\xZZ"), "a\\xZZ");
  EXPECT_EQ(unescapeUnitName("trailing\\"), "trailing\\");
}

// A stand-in for /proc with the files that appIdForPid reads.
class FakeProc : public testing::Test {
 protected:
  // mkdtemp replaces the X characters in place, so it needs a writable string, and root_ can be
  // set only after the call. A new directory for each test keeps the pids of one test out of the
  // next.
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "cat-proc-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // The path must not start with a slash, since joining an absolute path would replace root_.
  // Parents are created first because ofstream makes no directories, and the temporary stream
  // closes at the end of its statement, so the text is on disk before a reader opens the file.
  void write(const std::string& relative, const std::string& text) {
    const auto path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  std::filesystem::path root_;
};

// Both files name an application, and different ones, so the result tells which source was used.
TEST_F(FakeProc, FlatpakInfoOutranksTheCgroup) {
  write("43/root/.flatpak-info", "[Application]\nname=org.example.Sandboxed\n");
  write("43/cgroup", "0::/app.slice/app-flatpak-org.example.Other-43.scope\n");
  EXPECT_EQ(appIdForPid(43, root_.string()), "org.example.Sandboxed");
}

// Process 42 has no info file at all. Process 44 has one that describes a runtime, which must not
// end the search before the cgroup is read.
TEST_F(FakeProc, TheCgroupGivesTheIdOutsideASandbox) {
  write("42/cgroup", "0::/app.slice/app-gnome-org.example.Player-42.scope\n");
  write("44/root/.flatpak-info", "[Runtime]\nname=org.freedesktop.Platform\n");
  write("44/cgroup", "0::/app.slice/app-org.example.Tool-44.scope\n");
  EXPECT_EQ(appIdForPid(42, root_.string()), "org.example.Player");
  EXPECT_EQ(appIdForPid(44, root_.string()), "org.example.Tool");
}

// 45 has a directory but neither of the files, 46 has no directory, and 0 and -1 are not pids of a
// process.
TEST_F(FakeProc, NothingToReadGivesNone) {
  write("45/comm", "sleep\n");
  EXPECT_EQ(appIdForPid(45, root_.string()), "");
  EXPECT_EQ(appIdForPid(46, root_.string()), "");
  EXPECT_EQ(appIdForPid(0, root_.string()), "");
  EXPECT_EQ(appIdForPid(-1, root_.string()), "");
}

TEST(CgroupMountinfo, FindsTheUnifiedAndTheSystemdHierarchies) {
  // The number of fields before the lone dash varies, as "shared:9" shows, so the filesystem type
  // has to be found from the dash. The tmpfs and the cpu controller's mount are passed over.
  const char* hybrid =
      "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
      "41 32 0:38 / /sys/fs/cgroup/systemd rw,relatime shared:9 - cgroup cgroup rw,xattr,name=systemd\n"
      "42 32 0:39 /inner /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  // The order is mount point and root of the unified hierarchy, then the same pair for systemd's.
  // The root is the part of the hierarchy that the mount shows, here /inner.
  EXPECT_EQ(cgroupMountsFromMountinfo(hybrid),
            (CgroupMounts{"/sys/fs/cgroup/unified", "/inner", "/sys/fs/cgroup/systemd", "/"}));
  EXPECT_EQ(cgroupMountsFromMountinfo("25 1 0:22 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw,nsdelegate\n"),
            (CgroupMounts{"/sys/fs/cgroup", "/", "", ""}));
  // The last line has the right type but too few fields before the dash, so it is skipped like the
  // garbage.
  EXPECT_EQ(cgroupMountsFromMountinfo("garbage\n\n1 2 3 - cgroup2\n"), CgroupMounts{});
}

TEST_F(FakeProc, AWalkOfTheCgroupsStandsForEachProcesssFile) {
  write("cg/cgroup.procs", "1\n");
  write("cg/app.slice/app-gnome-org.example.Player-42.scope/cgroup.procs", "42\n47\n");
  write("cg/app.slice/app-org.example.Tool-44.scope/cgroup.procs", "44\n");
  write("sd/app.slice/app-org.example.Old-48.scope/cgroup.procs", "48\n");
  // A file the walk does not stand for: the process that started after the walk.
  write("49/cgroup", "0::/app.slice/app-org.example.Late-49.scope\n");
  // Contradicts the walk on purpose: if this file were read, 47 would have no id instead of
  // org.example.Player.
  write("47/cgroup", "0::/wrong\n");
  const CgroupMembership membership =
      readCgroupMembership(CgroupMounts{(root_ / "cg").string(), "/", (root_ / "sd").string(), "/"});
  EXPECT_EQ(membership.unifiedPath.at(42), "/app.slice/app-gnome-org.example.Player-42.scope");
  // Members of the mount point itself get "/", not an empty path.
  EXPECT_EQ(membership.unifiedPath.at(1), "/");
  const std::string proc = root_.string();
  EXPECT_EQ(appIdForPid(47, proc, &membership), "org.example.Player");
  EXPECT_EQ(appIdForPid(44, proc, &membership), "org.example.Tool");
  EXPECT_EQ(appIdForPid(48, proc, &membership), "org.example.Old") << "systemd's hierarchy where the unified has none";
  EXPECT_EQ(appIdForPid(1, proc, &membership), "");
  EXPECT_EQ(appIdForPid(49, proc, &membership), "org.example.Late");
}

TEST(UserManager, IsTheUsersOwnSystemdManagerInEitherHierarchy) {
  const std::string manager = "/user.slice/user-1000.slice/user@1000.service";
  struct Case {
    std::string file;
    bool under;
  };
  const Case cases[] = {
      {"0::" + manager + "/app.slice/app-org.example.Host-1.scope\n", true},
      {"0::" + manager + "/app.slice/vte-spawn-1c2d.scope\n", true},  // started from a terminal
      {"0::" + manager + "\n", true},
      {"1:name=systemd:" + manager + "/app.slice/app-x.scope\n0::/\n", true},  // hybrid
      {"2:cpu,cpuacct:" + manager + "\n0::/\n", false},                        // not a hierarchy of units
      {"0::/user.slice/user-1000.slice/session-2.scope\n", false},             // a login shell's session
      {"0::/user.slice/user-1001.slice/user@1001.service/app.slice/app-x.scope\n", false},
      {"0::/user.slice/user-1000.slice/user@1000.service2/app-x.scope\n", false},
      {"0::/system.slice/ssh.service\n", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(runsUnderUserManager(c.file, 1000), c.under) << c.file;
}

// A busy machine: the walk for the applications alone reads the members of the cgroups that
// name an app id, in either hierarchy, and those are the processes that can have one.
TEST_F(FakeProc, AWalkForTheApplicationsReadsTheirCgroupsAlone) {
  write("cg/cgroup.procs", "1\n2\n3\n");
  write("cg/system.slice/docker-4f2a9b.scope/cgroup.procs", "300\n301\n");
  write("cg/system.slice/snap.spotify.spotify.service/cgroup.procs", "302\n");  // a snap's daemon has one
  write("cg/user.slice/user-1000.slice/user@1000.service/init.scope/cgroup.procs", "400\n");
  write(
      "cg/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-org.example.Browser-401.scope/cgroup.procs",
      "403\n401\n");
  write("cg/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.example.Tool-404.scope/tab/cgroup.procs",
        "404\n");
  write("sd/cgroup.procs", "1\n");
  // 401 is in both hierarchies and must still be listed once.
  write("sd/app.slice/app-org.example.Old-48.scope/cgroup.procs", "48\n401\n");
  const CgroupMounts mounts{(root_ / "cg").string(), "/", (root_ / "sd").string(), "/"};
  const CgroupMembership apps = readCgroupMembership(mounts, true);
  // The pids come out ascending although the Browser file lists 403 before 401. 404 sits in a
  // sub-group whose parent names the app, so the walk has to read below such a cgroup too.
  EXPECT_EQ(applicationPids(apps), (std::vector<std::int32_t>{48, 302, 401, 403, 404}));
  const std::string proc = root_.string();
  EXPECT_EQ(appIdForPid(403, proc, &apps), "org.example.Browser");
  EXPECT_EQ(appIdForPid(404, proc, &apps), "org.example.Tool");
  EXPECT_EQ(appIdForPid(48, proc, &apps), "org.example.Old");
  // A process the walk did not read is asked for its own file.
  write("300/cgroup", "0::/system.slice/docker-4f2a9b.scope\n");
  EXPECT_EQ(appIdForPid(300, proc, &apps), "");
  // A walk of everything leaves the choice to a look at every process.
  const CgroupMembership all = readCgroupMembership(mounts);
  // Counts the unified side alone: 1, 2, 3, 300, 301, 302, 400, 401, 403 and 404. 48 exists only
  // in systemd's hierarchy.
  EXPECT_EQ(all.unifiedPath.size(), 10u);
  // nullopt differs from an empty list, which would say that no process can have an app id.
  EXPECT_EQ(applicationPids(all), std::nullopt);
}

// No fixed id can be expected here, because it depends on what launched the tests; only the
// agreement of both routes is checked.
TEST(RealProc, TheCgroupWalkAgreesWithTheProcessesOwnFile) {
  const CgroupMembership membership = readCgroupMembership();
  EXPECT_EQ(appIdForPid(static_cast<std::int32_t>(getpid()), "/proc", &membership),
            appIdForPid(static_cast<std::int32_t>(getpid()), "/proc"));
}

TEST(RealProc, AgreesWithTheFileRules) {
  std::ifstream file("/proc/self/cgroup");
  // Files in /proc report a size of zero, so the text is read to its end. The extra parentheses
  // keep the line from being parsed as a function declaration.
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Holds outside a Flatpak sandbox, where no info file outranks the cgroup.
  EXPECT_EQ(appIdForPid(static_cast<std::int32_t>(getpid()), "/proc"), appIdFromCgroupFile(text));
}

}  // namespace
