/*
 * Checks the complete line of JSON that the listing writes, byte for byte. furnish sets up one
 * scenario of applications, audio clients and devices, listIn runs runListSources over it in a
 * child process with or without process tap support, and expectOneValidLine tests the form of the
 * output before the texts are compared. The same scenario under both settings shows what depends
 * on that support: the audio flags, the background applications and the loopback device. A last
 * test runs the built program, where just the facts that hold on any machine can be asserted.
 */
#include "listing/list_sources.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/host_bundle_id.h"
#include "fakes/fake_audio_hardware.h"
#include "fakes/fake_workspace.h"
#include "support/child_process.h"

namespace {

// The policy defaults to a regular application, so the scenario spells it out just for the two
// background ones.
RunningApplication app(std::int32_t pid, std::optional<std::string> bundle, std::optional<std::string> name,
                       std::optional<std::string> exe, std::int64_t policy = kActivationPolicyRegular) {
  return RunningApplication{pid, std::move(bundle), std::move(name), std::move(exe), policy};
}

// The audio service and workspace of the scenario below; made in the child, where
// getpid() and getppid() name the listing's own process and its parent.
void furnish(FakeAudioHardware& audio, FakeWorkspace& workspace) {
  // Both pids must be read inside the child: taken in the test process they would name other
  // processes, and the entries meant to be excluded would be listed.
  const std::int32_t self = getpid();
  const std::int32_t parent = getppid();
  audio.addProcessObject(20, self, "com.self", true);
  audio.addProcessObject(21, parent, "com.parent", true);
  audio.addProcessObject(22, 77, std::string(HostBundleId), true);
  // Pid 100 is silent itself, but the next object shares its bundle and is running, so Player is
  // listed with active audio.
  audio.addProcessObject(23, 100, "com.x.player", false);
  audio.addProcessObject(24, 300, "com.x.player", true);  // a helper the workspace does not list
  // Without a bundle identifier this client can be matched by pid alone; it gives Chat a session
  // but no active audio.
  audio.addProcessObject(25, 200, "", false);
  // This client is what gets the background application Agent listed. Quiet has the same policy
  // but no client and stays out.
  audio.addProcessObject(26, 400, "com.bg.agent", false);
  workspace.apps = {
      app(self, "com.self", "Self", "/usr/bin/self"),
      app(parent, "com.parent", "Parent", "/usr/bin/parent"),
      app(77, std::string(HostBundleId), "CorvanellePRO",
          "/Applications/CorvanellePRO.app/Contents/MacOS/CorvanellePRO"),
      app(78, "com.apple.finder", "Finder", "/System/Finder"),
      app(79, "com.apple.dock", "Dock", "/System/Dock"),
      app(101, "org.editor", "editor", "/usr/bin/editor"),
      app(200, std::nullopt, "Chat \"beta\"", "/opt/chat/chat"),
      app(100, "com.x.player", "Player", "/opt/player/player"),
      app(400, "com.bg.agent", "Agent", "/opt/agent", kActivationPolicyAccessory),
      app(401, "com.bg.quiet", "Quiet", "/opt/quiet", kActivationPolicyAccessory),
      app(102, "org.Alpha", "Alpha", "/usr/bin/alpha"),
  };
  // Makes device 41 the default, which gives the mic entry its isDefault mark. Of the three
  // devices it is the one listed, as 40 has no input and 42 bears the tap name.
  audio.setUInt32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, 41);
  audio.addInputDevice(40, "speakers", "Speakers", {});
  audio.addInputDevice(41, "mic", "Mic \\ 1", {2}, 44100.0);
  audio.addInputDevice(42, "tap", "CorvanellePRO-Tap-0A1B2C3D", {2});
}

// Runs the scenario in a child and reports on the side channel whether the process object list was
// read. The fakes live in the child, so the recorded calls have to be examined there, after the
// listing has finished.
ChildResult listIn(bool offersProcessTaps) {
  return runInChild([offersProcessTaps](int sideFd) {
    FakeAudioHardware audio;
    FakeWorkspace workspace;
    furnish(audio, workspace);
    Platform platform{audio, workspace, offersProcessTaps};
    const int status = runListSources(platform);
    const auto calls = audio.calls();
    // Searches the recorded calls for the selector of the process object list; the spaces around
    // it keep it from matching inside another word.
    const bool readObjects = std::any_of(calls.begin(), calls.end(),
                                         [](const std::string& c) { return c.find(" prs# ") != std::string::npos; });
    writeSide(sideFd, readObjects ? "read process objects" : "no process objects");
    return status;
  });
}

void expectOneValidLine(const ChildResult& r) {
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
  // Stops here on empty output, because back() on an empty string is undefined. An ASSERT leaves
  // this function but not the calling test, which goes on.
  ASSERT_FALSE(r.out.empty());
  // One newline in all, together with a newline as the last character, means that the whole output
  // is a single line.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_TRUE(nlohmann::json::accept(r.out));
}

// Even with nothing to report, the arrays are written as empty ones and the status is 0.
TEST(RunListSources, OlderSystemWithNothingToList) {
  const ChildResult r = runInChild([](int) {
    FakeAudioHardware audio;
    FakeWorkspace workspace;
    Platform platform{audio, workspace, false};
    return runListSources(platform);
  });
  expectOneValidLine(r);
  EXPECT_EQ(r.out,
            "{\"available\":true,\"platform\":\"darwin\",\"supportsAppCapture\":false,\"supportsMuteOnTap\":false,"
            "\"apps\":[],\"devices\":[],\"systemLoopbackDevices\":[]}\n");
}

// The device's name holds one backslash, which JSON writes as two and this literal as four. Both
// scenario tests use this part, since input devices do not depend on process tap support.
const std::string devicesPart =
    "\"devices\":[{\"id\":\"mic\",\"name\":\"Mic \\\\ 1\",\"channels\":2,\"sampleRate\":44100,\"isDefault\":true}]";

// Player comes first as the one with active audio, then Agent and Chat with a session, then Alpha
// and editor by name. The loopback entry is a fixed one, not a device of the scenario.
TEST(RunListSources, ListsWhatTheSystemOffers) {
  const ChildResult r = listIn(true);
  expectOneValidLine(r);
  EXPECT_EQ(r.side, "read process objects");
  EXPECT_EQ(r.out,
            "{\"available\":true,\"platform\":\"darwin\",\"supportsAppCapture\":true,\"supportsMuteOnTap\":true,"
            "\"apps\":["
            "{\"pid\":100,\"exeName\":\"player\",\"bundleId\":\"com.x.player\",\"name\":\"Player\","
            "\"windowTitle\":\"\",\"hasActiveAudio\":true,\"hasAudioSession\":true},"
            "{\"pid\":400,\"exeName\":\"agent\",\"bundleId\":\"com.bg.agent\",\"name\":\"Agent\","
            "\"windowTitle\":\"\",\"hasActiveAudio\":false,\"hasAudioSession\":true},"
            "{\"pid\":200,\"exeName\":\"chat\",\"bundleId\":\"\",\"name\":\"Chat \\\"beta\\\"\","
            "\"windowTitle\":\"\",\"hasActiveAudio\":false,\"hasAudioSession\":true},"
            "{\"pid\":102,\"exeName\":\"alpha\",\"bundleId\":\"org.Alpha\",\"name\":\"Alpha\","
            "\"windowTitle\":\"\",\"hasActiveAudio\":false,\"hasAudioSession\":false},"
            "{\"pid\":101,\"exeName\":\"editor\",\"bundleId\":\"org.editor\",\"name\":\"editor\","
            "\"windowTitle\":\"\",\"hasActiveAudio\":false,\"hasAudioSession\":false}]," +
                devicesPart +
                ",\"systemLoopbackDevices\":[{\"id\":\"default\",\"name\":\"System Audio (All Apps "
                "except CorvanellePRO)\",\"channels\":2,\"sampleRate\":48000,\"isDefault\":true}]}\n");
}

// With no audio clients known, all flags are false and the order is by name alone: Alpha, Chat,
// editor, Player. Agent disappears, because a background application needs a client to be listed.
TEST(RunListSources, OlderSystemReadsNoProcessObjects) {
  const ChildResult r = listIn(false);
  expectOneValidLine(r);
  EXPECT_EQ(r.side, "no process objects");
  EXPECT_EQ(r.out,
            "{\"available\":true,\"platform\":\"darwin\",\"supportsAppCapture\":false,\"supportsMuteOnTap\":false,"
            "\"apps\":["
            "{\"pid\":102,\"exeName\":\"alpha\",\"bundleId\":\"org.Alpha\",\"name\":\"Alpha\","
            "\"windowTitle\":\"\",\"hasActiveAudio\":false,\"hasAudioSession\":false},"
            "{\"pid\":200,\"exeName\":\"chat\",\"bundleId\":\"\",\"name\":\"Chat \\\"beta\\\"\","
            "\"windowTitle\":\"\",\"hasActiveAudio\":false,\"hasAudioSession\":false},"
            "{\"pid\":101,\"exeName\":\"editor\",\"bundleId\":\"org.editor\",\"name\":\"editor\","
            "\"windowTitle\":\"\",\"hasActiveAudio\":false,\"hasAudioSession\":false},"
            "{\"pid\":100,\"exeName\":\"player\",\"bundleId\":\"com.x.player\",\"name\":\"Player\","
            "\"windowTitle\":\"\",\"hasActiveAudio\":false,\"hasAudioSession\":false}]," +
                devicesPart + ",\"systemLoopbackDevices\":[]}\n");
}

TEST(ListMode, BuiltProgramPrintsOneLineOfJson) {
  // Runs once with the environment unchanged and once without a sound server; the form of the
  // output must be the same in both.
  for (const auto& env : {std::vector<std::pair<std::string, std::optional<std::string>>>{}, noSoundServerEnv()}) {
    ChildOptions options;
    options.env = env;
    const ChildResult r = runProgram({"--list"}, options);
    expectOneValidLine(r);
    // The failure is already recorded by then, and parsing empty text would throw.
    if (r.out.empty()) continue;
    // The ordered variant keeps the keys as they were written; the plain json type would sort them
    // and hide a change of order.
    const auto json = nlohmann::ordered_json::parse(r.out);
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"available", "platform", "supportsAppCapture", "supportsMuteOnTap",
                                              "apps", "devices", "systemLoopbackDevices"}));
    EXPECT_EQ(json["available"], true);
    EXPECT_EQ(json["platform"], "darwin");
    // Whether taps are supported depends on the machine, so the test checks that the two flags
    // agree and that the loopback list has one entry exactly when they are true.
    EXPECT_EQ(json["supportsAppCapture"], json["supportsMuteOnTap"]);
    EXPECT_EQ(json["systemLoopbackDevices"].size(), json["supportsAppCapture"] == true ? 1u : 0u);
  }
}

}  // namespace
