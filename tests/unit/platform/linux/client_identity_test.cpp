// Which process an audio client stands for, in or outside a sandbox of the program's own.

#include "platform/linux/client_identity.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;

// An empty app id stands for a program that runs outside any sandbox.
const OwnSandbox kOutside{};
const OwnSandbox kInside{"org.example.Host"};

// One row: the client's report, the sandbox the program itself is in, and the pid expected
// together with the view that pid counts in.
struct PidCase {
  const char* what;
  ClientReport report;
  OwnSandbox own;
  ClientPid pid;
};

// A client whose app id is the program's own is known by its claim, in the own sandbox's view. One
// relayed by the PulseAudio-protocol server is known by its claim too, since kernel pid 900 is
// then the relay's. The others go by the kernel's pid, and by the claim only when there is no
// kernel pid.
TEST(ClientPid, IsTakenInTheViewItBelongsTo) {
  // An expected value of {} is a client with no pid to name. A relayed claim equal to the kernel's
  // pid (900 and 900) gives that, because the relay speaks for itself there. So does 1 << 40,
  // which is refused rather than cut down to 32 bits.
  const PidCase cases[] = {
      {"native client: the kernel's pid, whatever it claims",
       {.kernelPid = 4242, .claimedPid = 7},
       kOutside,
       {PidView::server, 4242}},
      {"relayed by the PulseAudio-protocol server: the application it names",
       {.kernelPid = 900, .claimedPid = 4343, .viaPulseServer = true},
       kOutside,
       {PidView::server, 4343}},
      {"the PulseAudio-protocol server's own connection",
       {.kernelPid = 900, .claimedPid = 900, .viaPulseServer = true},
       kOutside,
       {}},
      {"a PulseAudio server tells no kernel pid: the claim", {.claimedPid = 55}, kOutside, {PidView::server, 55}},
      {"nothing usable", {.kernelPid = 0, .claimedPid = -3}, kOutside, {}},
      {"a pid beyond 32 bits", {.kernelPid = 1ll << 40}, kOutside, {}},
      {"a sandboxed native client, seen from outside: the kernel's pid",
       {.kernelPid = 5000, .claimedPid = 2, .sandboxAppId = "org.example.Flat"},
       kOutside,
       {PidView::server, 5000}},
      {"a sandboxed client relayed by the PulseAudio-protocol server: its claim is of its own sandbox",
       {.kernelPid = 900, .claimedPid = 2, .viaPulseServer = true, .sandboxAppId = "org.example.Flat"},
       kOutside,
       {PidView::otherSandbox, 2}},
      {"a client of the program's own sandbox: its claim, in the program's view",
       {.kernelPid = 5003, .claimedPid = 3, .sandboxAppId = "org.example.Host"},
       kInside,
       {PidView::ownSandbox, 3}},
      {"relayed, in the program's own sandbox (the host playing through PulseAudio)",
       {.kernelPid = 900, .claimedPid = 2, .viaPulseServer = true, .sandboxAppId = "org.example.Host"},
       kInside,
       {PidView::ownSandbox, 2}},
      {"another sandbox, seen from inside one",
       {.kernelPid = 6000, .claimedPid = 2, .sandboxAppId = "org.example.Other"},
       kInside,
       {PidView::server, 6000}},
      {"a player outside, seen from inside", {.kernelPid = 4242, .claimedPid = 4242}, kInside, {PidView::server, 4242}},
      {"a PulseAudio player outside, seen from inside",
       {.kernelPid = 900, .claimedPid = 4343, .viaPulseServer = true},
       kInside,
       {PidView::server, 4343}},
  };
  for (const auto& c : cases) EXPECT_EQ(clientPid(c.report, c.own), c.pid) << c.what;
}

TEST(ClientReport, ComesFromTheClientsProperties) {
  // The transparent std::less<> lets find() take a string_view key. With the default comparator
  // the lookup below would not compile, as a string_view does not turn into a std::string by
  // itself.
  const std::map<std::string, std::string, std::less<>> props{
      {"pipewire.sec.pid", "900"},
      {"application.process.id", "12"},
      {"client.api", "pipewire-pulse"},
      {"pipewire.access", "flatpak"},
      {"pipewire.access.portal.app_id", "org.example.Flat"},
      {"application.process.binary", "pacat"},
  };
  // A missing key reads as empty text. The view returned points into the map's own string, so the
  // map is taken by reference and must outlive what is read from it.
  const auto text = [](const auto& p, std::string_view key) -> std::string_view {
    const auto it = p.find(key);
    return it == p.end() ? std::string_view() : std::string_view(it->second);
  };
  const ClientReport report = clientReportOf(props, text);
  EXPECT_EQ(report.kernelPid, 900);
  EXPECT_EQ(report.claimedPid, 12);
  EXPECT_TRUE(report.viaPulseServer);
  EXPECT_EQ(report.sandboxAppId, "org.example.Flat");
  EXPECT_EQ(report.binary, "pacat");
  auto unrestricted = props;
  unrestricted["pipewire.access"] = "unrestricted";  // an app id without the server's sandbox mark
  // The whole text has to be a number: "12x" is no claim at all, not a claim of 12.
  unrestricted["application.process.id"] = "12x";
  EXPECT_EQ(clientReportOf(unrestricted, text).sandboxAppId, "");
  EXPECT_EQ(clientReportOf(unrestricted, text).claimedPid, std::nullopt);
}

// A /proc of a few processes, and a root with or without /.flatpak-info.
class ClientProcessTest : public testing::Test {
 protected:
  // Pid 11 is a child of 10 with the same executable, so the two make one application whose root
  // is 10. Pid 20 stands for the sound system.
  void SetUp() override {
    // mkdtemp writes the folder's real name over the X's, so this has to be a writable array.
    char folder[] = "/tmp/cat-client-identity-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    root_ = folder;
    process(10, 1, "/usr/bin/browser");
    process(11, 10, "/usr/bin/browser");  // its audio helper
    process(20, 1, "/usr/bin/pipewire");
  }
  void TearDown() override { fs::remove_all(root_); }
  // The exe link may dangle, since only its target text is needed. Making a link that exists
  // throws, so a test can call this once for each pid.
  void process(int pid, int parent, const std::string& exe) {
    const auto folder = root_ / "proc" / std::to_string(pid);
    fs::create_directories(folder);
    fs::create_symlink(exe, folder / "exe");
    // In stat the parent is field 4 and the start time field 22, so exactly 17 zeros stand between
    // them. Pid 11 gets start time 111.
    std::ofstream(folder / "stat") << pid << " (x) S " << parent << " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 " << 100 + pid
                                   << " 0\n";
  }
  std::string proc() const { return (root_ / "proc").string(); }
  fs::path root_;
};

// The flag in ClientProcess tells whether the pid counts in the program's own /proc. From outside
// a sandbox the server's view and /proc agree, so the results here carry true.
TEST_F(ClientProcessTest, ProcTellsTheApplicationRootAndTheSoundSystemWhereItShowsThePid) {
  // From 11 the walk goes up to 10, which runs the same executable, and ends there because parent
  // 1 has no folder in this /proc.
  EXPECT_EQ(clientProcessOf({.kernelPid = 11}, kOutside, proc()), (ClientProcess{10, true}));
  EXPECT_EQ(clientProcessOf({.kernelPid = 20}, kOutside, proc()), std::nullopt) << "the server's own connection";
  EXPECT_EQ(clientProcessOf({.kernelPid = 900, .claimedPid = 11, .viaPulseServer = true}, kOutside, proc()),
            (ClientProcess{10, true}));
  // A claim needs a process in /proc to back it, unlike the kernel's pid in the last check of this
  // test.
  EXPECT_EQ(clientProcessOf({.kernelPid = 900, .claimedPid = 77, .viaPulseServer = true}, kOutside, proc()),
            std::nullopt)
      << "a claim of no live process";
  // A kernel pid that /proc has lost is still the kernel's word.
  EXPECT_EQ(clientProcessOf({.kernelPid = 4242}, kOutside, proc()), (ClientProcess{4242, true}));
}

// Whose streams are an application's sound, its process known or not.
TEST_F(ClientProcessTest, EveryClientButTheSoundSystemsOwnIsAnApplications) {
  struct Case {
    const char* what;
    ClientReport report;
    const OwnSandbox& own;
    bool application;
  };
  // clientProcessOf answers nullopt both for the sound system's own connections and for a client
  // whose process cannot be found. isApplicationClient keeps the two apart: the relayed claim of
  // 77 has no process, yet its streams still count as an application's.
  const Case cases[] = {
      {"a native client", {.kernelPid = 11}, kOutside, true},
      {"the server's own connection", {.kernelPid = 20}, kOutside, false},
      {"a relayed claim of no live process",
       {.kernelPid = 900, .claimedPid = 77, .viaPulseServer = true},
       kOutside,
       true},
      {"a relayed client that makes no claim", {.kernelPid = 900, .viaPulseServer = true}, kOutside, true},
      {"the relaying server's own streams",
       {.kernelPid = 900, .claimedPid = 900, .viaPulseServer = true},
       kOutside,
       false},
      {"inside a sandbox, the session manager by its binary",
       {.kernelPid = 31, .binary = "wireplumber"},
       kInside,
       false},
      {"inside a sandbox, another binary", {.kernelPid = 31, .binary = "player"}, kInside, true},
  };
  for (const Case& c : cases) EXPECT_EQ(isApplicationClient(c.report, c.own, proc()), c.application) << c.what;
}

// The /proc made in SetUp does hold an 11 with parent 10, so a wrong lookup would show up as 10 in
// place of 11.
TEST_F(ClientProcessTest, InsideASandboxPidsOfTheServersViewAreNeverLookedUpInProc) {
  // Pid 11 of /proc is not the client 11 of the server's view.
  EXPECT_EQ(clientProcessOf({.kernelPid = 11}, kInside, proc()), (ClientProcess{11, false}));
  EXPECT_EQ(clientProcessOf({.kernelPid = 900, .claimedPid = 4343, .viaPulseServer = true}, kInside, proc()),
            (ClientProcess{4343, false}));
  // Outside the sandbox's /proc, the server's own connections tell themselves by their binary.
  EXPECT_EQ(clientProcessOf({.kernelPid = 31, .binary = "wireplumber"}, kInside, proc()), std::nullopt);
  // The program's own sandbox: its /proc.
  const ClientReport helper{.kernelPid = 5011, .claimedPid = 11, .sandboxAppId = "org.example.Host"};
  // Claim 11 is looked up in the sandbox's own /proc and leads to its root 10. The kernel's pid
  // 5011 has no folder there and plays no part.
  EXPECT_EQ(clientProcessOf(helper, kInside, proc()), (ClientProcess{10, true}));
  ClientReport gone = helper;
  // No process 12 exists. A failed claim from the own sandbox does not fall back to the kernel's
  // pid.
  gone.claimedPid = 12;
  EXPECT_EQ(clientProcessOf(gone, kInside, proc()), std::nullopt);
}

// A Flatpak application playing through the PulseAudio protocol claims its pid inside its
// sandbox; outside, it is the process whose NSpid ends with that pid in a sandbox of its id.
TEST_F(ClientProcessTest, AnotherSandboxsClaimIsTheProcessWhoseInnerPidItIs) {
  // Adds the two files that tie an outer pid to a sandbox: NSpid in status, outermost pid first,
  // and the .flatpak-info seen through the process's root folder.
  const auto sandboxed = [&](int pid, const std::string& nspid, const std::string& appId) {
    process(pid, 1, "/app/bin/player");
    const auto folder = root_ / "proc" / std::to_string(pid);
    std::ofstream(folder / "status") << "Name:\tplayer\nPid:\t" << pid << "\nNSpid:\t" << nspid << "\nVmPeak:\t1 kB\n";
    fs::create_directories(folder / "root");
    std::ofstream(folder / "root/.flatpak-info") << "[Application]\nname=" << appId << "\n";
  };
  sandboxed(30, "30\t1", "org.example.Flat");  // its launcher
  sandboxed(31, "31\t2", "org.example.Flat");
  sandboxed(40, "40\t2", "org.example.Other");
  const ClientReport relayed{
      .kernelPid = 900, .claimedPid = 2, .viaPulseServer = true, .sandboxAppId = "org.example.Flat"};
  // The claim is inner pid 2 in org.example.Flat. Pid 30 ends in 1 and pid 40 has another app id,
  // which leaves 31.
  EXPECT_EQ(clientProcessOf(relayed, kOutside, proc()), (ClientProcess{31, true}));
  EXPECT_EQ(clientProcessOf(relayed, kInside, proc()), std::nullopt) << "out of sight from inside a sandbox";
  // Now 31 and 50 both match the id and the inner pid, and the answer is no process rather than
  // either of them.
  sandboxed(50, "50\t2", "org.example.Flat");  // a second instance: which one is not told
  EXPECT_EQ(clientProcessOf(relayed, kOutside, proc()), std::nullopt);
  EXPECT_EQ(nspidsOfStatus("Name:\tx\nNSpid:\t4242\t7\t2\n"), (std::vector<std::int64_t>{4242, 7, 2}));
  // The Pid line is no substitute for a missing NSpid line.
  EXPECT_TRUE(nspidsOfStatus("Name:\tx\nPid:\t4\n").empty());
}

TEST_F(ClientProcessTest, TheOwnSandboxIsTheAppIdOfTheRootsFlatpakInfo) {
  // Without a .flatpak-info in the root, the program counts as outside a sandbox.
  EXPECT_FALSE(readOwnSandbox(root_.string()).sandboxed());
  std::ofstream(root_ / ".flatpak-info") << "[Application]\nname=org.example.Host\nruntime=x\n";
  EXPECT_EQ(readOwnSandbox(root_.string()).appId, "org.example.Host");
}

}  // namespace
