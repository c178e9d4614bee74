#include "platform/pulse/pulse_tap_routing.h"

#include "base/host_bundle_id.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_objects.h"
#include "platform/pulse/pulse_tap_guardian.h"

namespace {

// What each loopback asks of the server (it grants no less than its sink and source allow).
// The listener hears a tapped application this much later, plus what the server adds (about
// 15 ms more on null sinks). The capture's copy may come later: a loopback that asks for less
// wakes the server more often (at 5 ms it cost the server a third more than at 20 ms).
constexpr std::uint32_t kListenerLoopbackLatencyMs = 5;
constexpr std::uint32_t kCaptureLoopbackLatencyMs = 20;
// A monitor's fragments: its samples come once its sink has played them, so smaller ones bring
// nothing sooner; at 10 ms the server spent a quarter more on the tap than at 20 ms.
constexpr std::uint32_t kMonitorFragmentMs = 20;

}  // namespace

std::optional<std::uint32_t> loadGuardedModule(PaConnection& connection, PaTapGuardian* guardian,
                                               const std::string& module, const std::string& arguments) {
  const auto index = connection.loadModule(module, arguments);
  if (index && guardian) guardian->moduleLoaded(*index);
  return index;
}

void unloadGuardedModule(PaConnection& connection, PaTapGuardian* guardian, std::uint32_t module) {
  connection.unloadModule(module);
  if (guardian) guardian->moduleUnloaded(module);
}

std::string tapSinkPrefix() { return std::string(HostBundleId) + ".tap."; }

PaTapRouting::PaTapRouting(PaConnection& connection, PaTapGuardian* guardian, TapSelection selection,
                           std::string tapSink, std::string description, std::uint32_t rate, std::string owner,
                           PaTapRoute route, std::shared_ptr<PaMonitorMix> mix)
    : connection_(connection),
      guardian_(guardian),
      selection_(std::move(selection)),
      tapSink_(std::move(tapSink)),
      description_(std::move(description)),
      rate_(rate),
      owner_(std::move(owner)),
      route_(route),
      mix_(std::move(mix)) {}

PaTapRouting::~PaTapRouting() { stop(); }

std::optional<std::uint32_t> PaTapRouting::load(const std::string& module, const std::string& arguments) {
  const auto index = loadGuardedModule(connection_, guardian_, module, arguments);
  if (index) modules_.push_back(*index);
  return index;
}

const PaTapRouting::Route* PaTapRouting::routeFor(std::uint32_t sink) {
  for (const Route& route : routes_)
    if (route.originalSink == sink) return &route;
  const PaMirror& mirror = connection_.freshMirror();
  const auto original = mirror.sinks.find(sink);
  if (original == mirror.sinks.end()) return nullptr;
  Route route;
  route.originalSink = sink;
  route.returnSinkName = tapSink_ + ".return." + std::to_string(routes_.size() + 1);
  // A copy: loading modules fetches the server's state anew.
  const std::string originalSinkName = original->second.name;
  hurryClock();
  if (!load("module-null-sink", tapSinkArguments(route.returnSinkName, description_ + " return", rate_, owner_)) ||
      !load("module-loopback", loopbackArguments(route.returnSinkName, originalSinkName, kListenerLoopbackLatencyMs)) ||
      !load("module-loopback", loopbackArguments(route.returnSinkName, tapSink_, kCaptureLoopbackLatencyMs)))
    return nullptr;
  routes_.push_back(route);
  return &routes_.back();
}

void PaTapRouting::setClock(PaCaptureStream* clock) {
  clock_ = clock;
  // Silent: routes are made only while it runs, after this.
  if (mix_) mix_->setClock(false, paMixLapseFrames(rate_, kPaMixClockIdleFragmentMs));
}

void PaTapRouting::hurryClock() {
  if (!mix_ || mix_->clockCarriesAudio()) return;
  mix_->setClock(true, paMixLapseFrames(rate_, kPaMixClockIdleFragmentMs));
  // Short blocks, and the sink rendering at their length at once: what the route brings in is
  // then heard without the idle block's wait. The clock may end while the restart waits.
  if (!clock_ || !clock_->setFragmentMs(kPaMixClockFragmentMs)) return;
  connection_.restartSink(tapSink_);
  mix_->setClock(true, paMixLapseFrames(rate_, kPaMixClockFragmentMs));
}

void PaTapRouting::start() {
  routing_ = true;
  // The state of a moment ago, not fetched again (1.2 ms with 20 players): since then the
  // server has our tap sink, and an input that appeared meanwhile is announced, and routed by
  // routeNewInputs on a fresh state.
  const PaMirror mirror = connection_.lastMirror();
  routeInputs(mirror);
}

void PaTapRouting::routeNewInputs() {
  if (!routing_) return;
  const PaMirror mirror = connection_.freshMirror();
  routeInputs(mirror);
}

void PaTapRouting::routeInputs(const PaMirror& mirror) {
  const std::string prefix = tapSinkPrefix();
  std::vector<std::uint32_t> tapSinks;
  for (const auto& [index, sink] : mirror.sinks)
    if (sink.name.starts_with(prefix)) tapSinks.push_back(index);
  // Monitors of inputs that went, or whose stream the server ended, are let go (and made
  // again below when the input is still there).
  for (auto it = monitors_.begin(); it != monitors_.end();) {
    if (mirror.sinkInputs.count(it->first) && it->second->isRecording()) {
      ++it;
      continue;
    }
    if (mix_) mix_->remove(it->first);
    it = monitors_.erase(it);
  }
  // A tapped input that its user moved elsewhere while tapped: it goes there when the capture
  // stops, and back into the tap now.
  std::erase_if(moved_, [&](const auto& entry) {
    const auto input = mirror.sinkInputs.find(entry.first);
    return input != mirror.sinkInputs.end() &&
           std::find(tapSinks.begin(), tapSinks.end(), input->second.sink) == tapSinks.end();
  });
  // Which process each input plays for, read from /proc without holding up the loop.
  PaClientProcesses processes;
  connection_.withoutLock([&] { processes = paClientProcesses(mirror, connection_.clientIdentities()); });
  if (reselected_) {
    reselected_ = false;
    releaseUntaken(mirror, processes);
  }
  for (const auto& [index, input] : mirror.sinkInputs) {
    if (moved_.count(index) || monitors_.count(index)) continue;
    const auto process = sinkInputProcess(mirror, input, pidInTable(processes));
    if (!tapTakesSinkInput(selection_, process, input, tapSinks)) continue;
    const bool byMonitor = route_ == PaTapRoute::recordMonitors ||
                           (route_ == PaTapRoute::monitorOrMove && monitorHearsAllOf(mirror, input, rate_));
    // A monitor the server refused leaves the input to a move, where moves are allowed.
    if (!(byMonitor && record(input)) && route_ != PaTapRoute::recordMonitors) move(mirror, input);
  }
}

void PaTapRouting::select(TapSelection selection) {
  selection_ = std::move(selection);
  reselected_ = true;
  routeNewInputs();
}

void PaTapRouting::releaseUntaken(const PaMirror& mirror, const PaClientProcesses& processes) {
  const TapSelection selection = selection_;  // the lambda below runs here, with the lock held
  const auto untaken = [&](std::uint32_t index) {
    const auto input = mirror.sinkInputs.find(index);
    return input != mirror.sinkInputs.end() &&
           !tapTakesStream(selection, sinkInputProcess(mirror, input->second, pidInTable(processes)));
  };
  for (auto it = monitors_.begin(); it != monitors_.end();) {
    if (!untaken(it->first)) {
      ++it;
      continue;
    }
    if (mix_) mix_->remove(it->first);
    it = monitors_.erase(it);
  }
  std::vector<std::pair<std::uint32_t, std::string>> back;
  for (const auto& [input, sink] : moved_)
    if (untaken(input)) back.emplace_back(input, sink);
  for (const auto& [input, sink] : back) {
    moved_.erase(input);
    connection_.moveSinkInput(input, sink);
    if (guardian_) guardian_->sinkInputMovedBack(input);
  }
}

bool PaTapRouting::record(const PaSinkInput& input) {
  if (!mix_) return false;
  PaCaptureSettings settings;
  settings.rate = rate_;
  settings.channels = mix_->channels();
  settings.monitorOf = input.index;
  settings.fragmentMs = kMonitorFragmentMs;
  auto stream = PaCaptureStream::start(connection_, settings, pushingInto(mix_, input.index));
  if (!stream) return false;
  monitors_[input.index] = std::move(stream);
  return true;
}

void PaTapRouting::move(const PaMirror& mirror, const PaSinkInput& input) {
  const std::uint32_t index = input.index;
  const auto from = mirror.sinks.find(input.sink);
  if (from == mirror.sinks.end()) return;
  std::string target = tapSink_;
  if (!selection_.muted) {
    const Route* route = routeFor(input.sink);
    if (!route) return;
    target = route->returnSinkName;
  }
  // The guardian hears of the move first: a kill in between still brings the input back.
  if (guardian_) guardian_->sinkInputMoved(index, from->second.name);
  if (connection_.moveSinkInput(index, target)) {
    moved_[index] = from->second.name;
    if (target != tapSink_) connection_.restartSink(target);
  } else if (guardian_) {
    guardian_->sinkInputMovedBack(index);
  }
}

void PaTapRouting::stop() {
  routing_ = false;
  monitors_.clear();
  if (moved_.empty() && modules_.empty()) return;
  const PaMirror mirror = connection_.freshMirror();
  // The inputs go back before anything they pass through is unloaded.
  for (const auto& [input, sink] : moved_) {
    if (mirror.sinkInputs.count(input)) connection_.moveSinkInput(input, sink);
    if (guardian_) guardian_->sinkInputMovedBack(input);
  }
  moved_.clear();
  // Newest first: a loopback goes before the sink it reads.
  while (!modules_.empty()) {
    unloadGuardedModule(connection_, guardian_, modules_.back());
    modules_.pop_back();
  }
  routes_.clear();
}
