/*
 * Runs a capture mode in a child process and rebuilds in the test process what the child's fakes
 * recorded. The fakes exist in the child alone, so after the mode returns their records travel as
 * one JSON object over the side channel, and runCapture unpacks them into a CaptureRun. Status
 * text and audio come back as the child's stderr and stdout, which also decide when standard input
 * is closed to stop the capture.
 */
#include "capture_harness.h"

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace {

using nlohmann::json;

json toJson(const TapDescription& d) {
  return {{"kind", d.kind == TapKind::stereoGlobalTapButExcludeProcesses ? "global" : "mixdown"},
          {"processes", d.processes},
          {"name", d.name},
          {"private", d.isPrivate},
          {"mute", d.muteBehavior},
          {"uuid", d.uuid}};
}

// The keys must match those written by toJson above, since a key missing there cannot be read
// here. Any kind but "global" reads as a mixdown.
TapDescription tapFromJson(const json& j) {
  TapDescription d;
  d.kind = j["kind"] == "global" ? TapKind::stereoGlobalTapButExcludeProcesses : TapKind::stereoMixdownOfProcesses;
  d.processes = j["processes"].get<std::vector<AudioObjectID>>();
  d.name = j["name"];
  d.isPrivate = j["private"];
  d.muteBehavior = j["mute"];
  d.uuid = j["uuid"];
  return d;
}

json toJson(const AggregateDeviceDescription& d) {
  json taps = json::array();
  for (const auto& t : d.taps) taps.push_back({{"uid", t.uid}, {"drift", t.driftCompensation}});
  return {{"name", d.name},
          {"uid", d.uid},
          {"private", d.isPrivate},
          {"stacked", d.isStacked},
          {"tapautostart", d.tapAutoStart},
          {"taps", taps}};
}

AggregateDeviceDescription aggregateFromJson(const json& j) {
  AggregateDeviceDescription d;
  d.name = j["name"];
  d.uid = j["uid"];
  d.isPrivate = j["private"];
  d.isStacked = j["stacked"];
  d.tapAutoStart = j["tapautostart"];
  for (const auto& t : j["taps"]) d.taps.push_back({t["uid"], t["drift"]});
  return d;
}

// Log entries carry ids after the name, so a prefix is compared: "deviceStart 200 1" counts,
// "getPropertyData 100 tfmt glob 40" does not.
bool isLifecycle(const std::string& call) {
  for (const char* prefix : {"create", "device", "destroy"})
    if (call.rfind(prefix, 0) == 0) return true;
  return false;
}

}  // namespace

CaptureRun runCapture(const CaptureScenario& scenario) {
  ChildOptions options;
  options.stdinMode = scenario.stdinMode;
  options.stdoutPath = scenario.stdoutPath;
  bool closed = false;
  options.onOutput = [&](ChildControl& child, const ChildResult& soFar) {
    // With no status text to wait for, this callback leaves standard input open, so the capture
    // has to end another way: an input already at its end, a stop from whileRunning, or the mode's
    // own return.
    if (closed || scenario.stopAfterStatus.empty()) return;
    if (soFar.err.find(scenario.stopAfterStatus) != std::string::npos && soFar.out.size() >= scenario.stopAfterBytes) {
      closed = true;
      child.closeStdin();
    }
  };
  CaptureRun run;
  run.child = runInChild(
      [&](int side) {
        FakeAudioHardware audio;
        FakeWorkspace workspace;
        if (scenario.script) scenario.script(audio, workspace);
        Platform platform{audio, workspace, scenario.offersProcessTaps};
        std::thread service;
        if (scenario.whileRunning) service = std::thread([&] { scenario.whileRunning(audio); });
        const int status = scenario.mode(platform);
        // The join comes before the report because whileRunning may still be changing the fake; a
        // callback that does not return would hold the child here.
        if (service.joinable()) service.join();
        json report = {{"calls", audio.calls()},
                       {"taps", json::array()},
                       {"retaps", json::array()},
                       {"aggregates", json::array()},
                       {"listeners", audio.listenerCount()}};
        for (const auto& t : audio.tapDescriptions) report["taps"].push_back(toJson(t));
        for (const auto& t : audio.retapDescriptions) report["retaps"].push_back(toJson(t));
        for (const auto& a : audio.aggregateDescriptions) report["aggregates"].push_back(toJson(a));
        writeSide(side, report.dump());
        return status;
      },
      options);
  // Nothing on the side channel means the child ended before its report; the lists then stay
  // empty, and json::parse is spared an empty text, on which it throws.
  if (!run.child.side.empty()) {
    const json report = json::parse(run.child.side);
    run.calls = report["calls"].get<std::vector<std::string>>();
    for (const auto& c : run.calls)
      if (isLifecycle(c)) run.lifecycle.push_back(c);
    for (const auto& t : report["taps"]) run.taps.push_back(tapFromJson(t));
    for (const auto& t : report["retaps"]) run.retaps.push_back(tapFromJson(t));
    for (const auto& a : report["aggregates"]) run.aggregates.push_back(aggregateFromJson(a));
    run.listenersLeft = report["listeners"];
  }
  std::istringstream lines(run.child.err);
  for (std::string line; std::getline(lines, line);) run.statusLines.push_back(line);
  return run;
}

void deliverOnStart(FakeAudioHardware& audio, std::vector<std::vector<float>> blocks, std::uint32_t channels) {
  audio.onStart = [&audio, blocks = std::move(blocks), channels](AudioObjectID device) {
    // Each block is copied because the captured vector is const here while the buffer needs a
    // writable pointer; the stored blocks also stay intact for another start.
    for (auto block : blocks) {
      AudioBufferList list;
      list.mNumberBuffers = 1;
      list.mBuffers[0] = {channels, static_cast<std::uint32_t>(block.size() * sizeof(float)), block.data()};
      audio.deliverInput(device, &list);
    }
  };
}

bool waitForCall(const FakeAudioHardware& audio, const std::string& prefix) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& call : audio.calls())
      if (call.rfind(prefix, 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

std::string floatBytes(const std::vector<float>& samples) {
  std::string bytes(samples.size() * sizeof(float), '\0');
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

std::vector<std::string> callsAfter(const std::vector<std::string>& lifecycle, const std::string& prefix) {
  // The first match counts and is itself left out. A prefix that matches nothing gives the same
  // empty result as a match on the last call.
  for (std::size_t i = 0; i < lifecycle.size(); ++i)
    if (lifecycle[i].rfind(prefix, 0) == 0) return {lifecycle.begin() + static_cast<long>(i) + 1, lifecycle.end()};
  return {};
}
