// --list against the private graph: devices, applications with audio, and who a client is.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "e2e_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kLoopbackObject =
    R"json({"id":"default","name":"System Audio (All Apps except CorvanellePRO)","channels":2,"sampleRate":48000,)json"
    R"json("isDefault":true})json";

json listing(const Env& env = {}) {
  ChildOptions options;
  options.stdinMode = ChildStdin::devNull;
  options.env = env;
  const auto r = runProgram({"--list"}, options);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  auto doc = json::parse(r.out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << r.out;
  return doc.is_discarded() ? json::object() : doc;
}

const json* appWithPid(const json& doc, pid_t pid) {
  for (const auto& app : doc["apps"])
    if (app["pid"] == pid) return &app;
  return nullptr;
}

const json* deviceNamed(const json& doc, const std::string& name) {
  for (const auto& device : doc["devices"])
    if (device["name"] == name) return &device;
  return nullptr;
}

void expectNoTapDevice(const json& doc) {
  for (const auto& device : doc["devices"]) {
    EXPECT_NE(device["name"].get<std::string>().rfind("CorvanellePRO-Tap-", 0), 0u) << device;
    EXPECT_NE(device["id"].get<std::string>().rfind("com.corvanelle.pro.tap.", 0), 0u) << device;
  }
}

class Listing : public GraphTest {};

TEST_F(Listing, DescribesTheTestMicrophoneAsTheDefaultInputAndNoSink) {
  ChildOptions options;
  options.stdinMode = ChildStdin::devNull;
  const auto raw = runProgram({"--list"}, options);
  EXPECT_NE(raw.out.find(R"("systemLoopbackDevices":[)" + kLoopbackObject + "]}\n"), std::string::npos) << raw.out;

  const json doc = listing();
  EXPECT_EQ(doc["available"], true);
  EXPECT_EQ(doc["platform"], "darwin");
  EXPECT_EQ(doc["supportsAppCapture"], true);
  EXPECT_EQ(doc["supportsMuteOnTap"], true);
  const json* mic = deviceNamed(doc, "Test Microphone");
  ASSERT_NE(mic, nullptr) << doc["devices"];
  EXPECT_EQ((*mic)["id"], "test-mic");
  EXPECT_EQ((*mic)["channels"], 1);
  EXPECT_EQ((*mic)["sampleRate"], 48000);
  EXPECT_EQ((*mic)["isDefault"], true);
  int defaults = 0;
  for (const auto& device : doc["devices"]) defaults += device["isDefault"] == true;
  EXPECT_EQ(defaults, 1);
  // Sinks have no input channels: neither the speakers nor the microphone's feed is an input.
  EXPECT_EQ(deviceNamed(doc, "Test Speakers"), nullptr);
  EXPECT_EQ(deviceNamed(doc, "Test Microphone Feed"), nullptr);
  expectNoTapDevice(doc);
}

TEST_F(Listing, PlayersAreAppsWithActiveAudio) {
  auto native = startPlayer(tone(440));
  auto pulse = startPlayer(tone(660).pulse());
  ASSERT_TRUE(native && pulse);
  const json doc = listing();
  for (const auto& [what, pid] : {std::pair{"pw-play", native->pid()}, std::pair{"paplay", pulse->pid()}}) {
    const json* app = appWithPid(doc, pid);
    ASSERT_NE(app, nullptr) << what << " in " << doc["apps"];
    EXPECT_EQ((*app)["hasActiveAudio"], true) << what;
    EXPECT_EQ((*app)["hasAudioSession"], true) << what;
    EXPECT_EQ((*app)["windowTitle"], "") << what;
  }
  EXPECT_EQ((*appWithPid(doc, native->pid()))["exeName"], "pw-cat");  // pw-play is a link to pw-cat
  EXPECT_EQ((*appWithPid(doc, pulse->pid()))["exeName"], "pacat");    // and paplay to pacat
  // Active applications come first.
  bool seenInactive = false;
  for (const auto& app : doc["apps"]) {
    if (app["hasActiveAudio"] == false)
      seenInactive = true;
    else
      EXPECT_FALSE(seenInactive) << "active app after an inactive one: " << app;
  }
}

TEST_F(Listing, ARecordingOnlyClientHasASessionButNoActiveAudio) {
  BackgroundProcess recorder({"pw-record", "--target", "test-mic", "--format", "f32", "-"});
  ASSERT_TRUE(waitUntil(
      [&] {
        for (const auto& node : streamNodesOf(pwDump(), recorder.pid()))
          if (node["info"].value("state", "") == "running") return true;
        return false;
      },
      std::chrono::milliseconds(4000)));
  const json doc = listing();
  const json* app = appWithPid(doc, recorder.pid());
  ASSERT_NE(app, nullptr) << doc["apps"];
  EXPECT_EQ((*app)["hasAudioSession"], true);
  EXPECT_EQ((*app)["hasActiveAudio"], false);
}

TEST_F(Listing, ShowsNoTapDeviceWhileACaptureRuns) {
  auto player = startPlayer(tone(440));
  ASSERT_TRUE(player);
  json during;
  CaptureRequest request;
  request.args = {"--capture-app", "--pid", std::to_string(player->pid())};
  request.seconds = 0.5;
  request.whileCapturing = [&](pid_t) { during = listing(); };
  const auto capture = runCapture(request);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  ASSERT_TRUE(during.contains("devices"));
  expectNoTapDevice(during);
  EXPECT_NE(deviceNamed(during, "Test Microphone"), nullptr);
}

class Identity : public GraphTest {};

// A native client's pid is the kernel's (peer credentials), not the one it declares.
TEST_F(Identity, ANativeClientIsKnownByItsKernelPid) {
  BackgroundProcess bystander({"sleep", "30"});
  auto player = startPlayer(tone(440).claiming({{"application.process.id", std::to_string(bystander.pid())}}));
  ASSERT_TRUE(player);
  const json doc = listing();
  const json* app = appWithPid(doc, player->pid());
  ASSERT_NE(app, nullptr) << doc["apps"];
  EXPECT_EQ((*app)["hasActiveAudio"], true);
  EXPECT_EQ(appWithPid(doc, bystander.pid()), nullptr) << "the claimed pid got the player's session";

  // Nor can the claimed pid be captured: it has no audio session, so the tool waits.
  ChildOptions options;
  bool closed = false;
  options.onOutput = [&closed](ChildControl& child, const ChildResult& soFar) {
    if (!closed && soFar.err.find("\"waiting\"") != std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      child.closeStdin();
      closed = true;
    }
  };
  const auto r = runProgram({"--capture-app", "--pid", std::to_string(bystander.pid())}, options);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, statusLine("waiting", "Waiting for application audio session: ", 0));
  EXPECT_EQ(r.out, "");
}

// A client of the PulseAudio-protocol server is known by the pid it declares; the server
// and the rest of the sound system are no applications with audio.
TEST_F(Identity, APulseClientIsKnownByItsDeclaredPid) {
  auto player = startPlayer(tone(440).pulse());
  ASSERT_TRUE(player);
  const json doc = listing();
  const json* app = appWithPid(doc, player->pid());
  ASSERT_NE(app, nullptr) << doc["apps"];
  EXPECT_EQ((*app)["hasActiveAudio"], true);
  for (const char* daemon : {"pipewire", "wireplumber", "pipewire-pulse"}) {
    const pid_t pid = graphDaemonPid(daemon);
    ASSERT_GT(pid, 0) << daemon;
    const json* entry = appWithPid(doc, pid);
    if (entry) {
      EXPECT_EQ((*entry)["hasAudioSession"], false) << daemon << ": " << *entry;
    }
  }
}

// A cgroup hierarchy where this test may make a systemd-style app scope, or "" when none is
// writable here (the rule itself is tested over a faked /proc in the unit tests).
std::string makeScope(const std::string& unit) {
  for (const char* root : {"/sys/fs/cgroup/systemd", "/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
    const fs::path folder = fs::path(root) / unit;
    std::error_code error;
    if (!fs::exists(fs::path(root) / "cgroup.procs", error)) continue;
    if (!fs::create_directory(folder, error) && !fs::exists(folder, error)) continue;
    if (access((folder / "cgroup.procs").c_str(), W_OK) == 0) return folder.string();
    fs::remove(folder, error);
  }
  return {};
}

// The id a player declares for itself names its entry, as it names its process object.
TEST_F(Identity, ADeclaredApplicationIdNamesTheEntry) {
  auto player = startPlayer(tone(440).claiming({{"application.id", "org.example.DeclaredTone"}}));
  ASSERT_TRUE(player);
  const json doc = listing();
  const json* app = appWithPid(doc, player->pid());
  ASSERT_NE(app, nullptr) << doc["apps"];
  EXPECT_EQ((*app)["bundleId"], "org.example.DeclaredTone");
  EXPECT_EQ((*app)["hasAudioSession"], true);
}

// The application's name in the user's language, by the messages locale's best match.
TEST_F(Identity, TheNameIsTheDesktopEntrysInTheUsersLanguage) {
  const std::string appId = "org.example.LocalTone" + std::to_string(getpid());
  auto player = startPlayer(tone(440).claiming({{"application.id", appId}}));
  ASSERT_TRUE(player);
  const fs::path data = fs::path(scratchFolder()) / "localized-data";
  fs::create_directories(data / "applications");
  std::ofstream(data / "applications" / (appId + ".desktop"))
      << "[Desktop Entry]\nType=Application\nName=Tone\nName[de]=Ton\nName[de_AT]=Klang\nExec=pw-play\n";
  struct Case {
    std::vector<std::pair<std::string, std::string>> locale;
    const char* name;
  };
  const Case cases[] = {
      {{{"LANG", "de_DE.UTF-8"}}, "Ton"},
      {{{"LANG", "de_AT.UTF-8"}}, "Klang"},
      {{{"LANG", "fr_FR.UTF-8"}}, "Tone"},
      {{{"LANG", "fr_FR.UTF-8"}, {"LC_MESSAGES", "de_DE.UTF-8"}}, "Ton"},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "C"}}, "Tone"},
  };
  for (const Case& c : cases) {
    Env env{{"XDG_DATA_HOME", data.string()},
            {"XDG_DATA_DIRS", (data / "none").string()},
            {"LC_ALL", std::nullopt},
            {"LC_MESSAGES", std::nullopt},
            {"LANG", std::nullopt}};
    for (const auto& [key, value] : c.locale) env.emplace_back(key, value);
    const json doc = listing(env);
    const json* app = appWithPid(doc, player->pid());
    ASSERT_NE(app, nullptr) << doc["apps"];
    EXPECT_EQ((*app)["name"], c.name) << c.locale.back().first << "=" << c.locale.back().second;
  }
}

TEST_F(Identity, AnAppScopeNamesTheApplication) {
  // An app id of this test program's own: the listing merges applications by app id, and the
  // other stack's suite runs the same test beside this one.
  const std::string appId = "org.example.ScopedTone" + std::to_string(getpid());
  const std::string unit = "app-e2e-" + appId + "-" + std::to_string(getpid()) + ".scope";
  const std::string scope = makeScope(unit);
  if (scope.empty()) GTEST_SKIP() << "no writable cgroup hierarchy here";
  const fs::path data = fs::path(scratchFolder()) / "scoped-data";
  fs::create_directories(data / "applications");
  std::ofstream(data / "applications" / (appId + ".desktop"))
      << "[Desktop Entry]\nType=Application\nName=Scoped Tone\nExec=pw-play\n";
  const Env toolEnv{{"XDG_DATA_HOME", data.string()}, {"XDG_DATA_DIRS", (data / "none").string()}};
  {
    auto player = startPlayer(tone(440).inCgroup(scope + "/cgroup.procs"));
    ASSERT_TRUE(player);
    const json doc = listing(toolEnv);
    const json* app = appWithPid(doc, player->pid());
    ASSERT_NE(app, nullptr) << doc["apps"];
    EXPECT_EQ((*app)["bundleId"], appId);
    EXPECT_EQ((*app)["name"], "Scoped Tone");
    EXPECT_EQ((*app)["hasActiveAudio"], true);

    const auto reference = recordSpeakers(1.0);
    CaptureRequest request;
    request.args = {"--capture-app", "--bundle", appId};
    request.env = toolEnv;
    const auto capture = runCapture(request);
    ASSERT_TRUE(capture.stopped) << capture.child.err;
    EXPECT_EQ(capture.child.err, statusLine("capturing", "Live macOS audio tap started", 0));
    expectTone(capturedChannel(capture, 2, 0, 48000), 48000, 440, rmsDb(reference.channel(0, 0.2)), "scoped player");
  }
  // The scope can go once its last process has been reaped.
  std::error_code error;
  EXPECT_TRUE(waitUntil([&] { return fs::remove(scope, error); }, std::chrono::milliseconds(2000))) << error.message();
}

// Run from inside a desktop session's systemd manager, the listing reads only the processes of
// the session's application units (and the audio clients): what it shows of a quiet scoped
// application and of an unscoped player is what a reading of every process shows. The
// manager's tree is a private one, below a folder of this test's own.
TEST_F(Identity, InsideASessionsManagerTheListingIsTheSame) {
  const std::string tree = makeScope("cat-e2e-session-" + std::to_string(getpid()));
  if (tree.empty()) GTEST_SKIP() << "no writable cgroup hierarchy here";
  const std::string uid = std::to_string(getuid());
  const fs::path manager = fs::path(tree) / "user.slice" / ("user-" + uid + ".slice") / ("user@" + uid + ".service");
  const std::string appId = "org.example.QuietScoped" + std::to_string(getpid());
  const fs::path host = manager / "app.slice" / "vte-spawn-e2e.scope";  // a terminal's child: no app id
  const fs::path quietUnit = manager / "app.slice" / ("app-e2e-" + appId + "-1.scope");
  // The folders go once their processes have been reaped, the innermost first, however the
  // test ends.
  struct RemovedAtEnd {
    fs::path tree;
    ~RemovedAtEnd() {
      std::vector<fs::path> folders;
      std::error_code error;
      for (auto it = fs::recursive_directory_iterator(tree, error); !error && it != fs::recursive_directory_iterator();
           it.increment(error))
        if (it->is_directory(error)) folders.push_back(it->path());
      std::sort(folders.begin(), folders.end(), std::greater<>());  // a folder after what it holds
      folders.push_back(tree);
      for (const fs::path& folder : folders)
        EXPECT_TRUE(waitUntil([&] { return fs::remove(folder, error) || !fs::exists(folder); },
                              std::chrono::milliseconds(2000)))
            << folder << ": " << error.message();
    }
  } removedAtEnd{tree};
  std::error_code error;
  fs::create_directories(host, error);
  fs::create_directories(quietUnit, error);
  ASSERT_FALSE(error) << error.message();
  // Shown as an application of the menus, so that it is listed although it plays nothing.
  const fs::path data = fs::path(scratchFolder()) / "session-data";
  fs::create_directories(data / "applications");
  std::ofstream(data / "applications" / (appId + ".desktop"))
      << "[Desktop Entry]\nType=Application\nName=Quiet Scoped\nExec=sleep\n";
  const Env toolEnv{{"XDG_DATA_HOME", data.string()}, {"XDG_DATA_DIRS", (data / "none").string()}};
  {
    BackgroundProcess quiet({"sleep", "60"}, BackgroundProcess::Options{{}, "", (quietUnit / "cgroup.procs").string()});
    auto player = startPlayer(tone(440));
    ASSERT_TRUE(player);
    ASSERT_TRUE(waitUntil([&] { return appWithPid(listing(toolEnv), quiet.pid()) != nullptr; },
                          std::chrono::milliseconds(3000)));
    const json everywhere = listing(toolEnv);
    ChildOptions options;
    options.stdinMode = ChildStdin::devNull;
    options.env = toolEnv;
    const auto inSession = runTool(
        {"sh", "-c", "echo $$ > \"$0\" && exec \"$1\" --list", (host / "cgroup.procs").string(), CAT_BINARY_PATH},
        options);
    EXPECT_EQ(inSession.exitStatus, 0) << inSession.err;
    EXPECT_EQ(inSession.err, "");
    const json session = json::parse(inSession.out, nullptr, false);
    ASSERT_FALSE(session.is_discarded()) << inSession.out;
    for (const pid_t pid : {quiet.pid(), player->pid()}) {
      const json* ours = appWithPid(session, pid);
      const json* all = appWithPid(everywhere, pid);
      ASSERT_NE(all, nullptr) << everywhere["apps"];
      ASSERT_NE(ours, nullptr) << "pid " << pid << " is missing: " << session["apps"];
      EXPECT_EQ(*ours, *all);
    }
    EXPECT_EQ((*appWithPid(session, quiet.pid()))["bundleId"], appId);
    EXPECT_EQ(session["devices"], everywhere["devices"]);
  }
}

}  // namespace
