/*
 * Answers questions about the server from a PaMirror passed in, without changing it or keeping
 * anything between calls. Some functions pick input sources and group clients into processes,
 * leaving who a client is to the pidOf callback; others decide which streams a tap takes and by
 * which route. The rest write module arguments and read them back: modulesToSweep finds sinks and
 * loopbacks through moduleArgument, so quoting, keys and the .monitor suffix must agree on both
 * sides.
 */
#include "platform/pulse/pulse_mirror.h"

#include <algorithm>
#include <set>

#include "base/host_bundle_id.h"

// An absent key and an empty value look alike to the caller. The view points into props, so it
// must not outlive them or a change to that entry.
std::string_view paPropText(const PaProps& props, std::string_view key) {
  const auto it = props.find(key);
  return it == props.end() ? std::string_view() : std::string_view(it->second);
}

bool isPipewirePulseServer(std::string_view serverName) {
  return serverName.find("PipeWire") != std::string_view::npos;
}

bool isInputSource(const PaMirror& mirror, const PaSource& source) {
  return source.monitorOfSink == kPaNoIndex || source.name == mirror.defaultSourceName;
}

std::vector<std::uint32_t> inputSourceIndexes(const PaMirror& mirror) {
  std::vector<std::uint32_t> indexes;
  for (const auto& [index, source] : mirror.sources)
    if (isInputSource(mirror, source)) indexes.push_back(index);
  return indexes;
}

// Comparing names is enough, as isInputSource accepts the default source even when it is a
// monitor. A default name that no source bears gives nothing.
std::optional<std::uint32_t> defaultInputSource(const PaMirror& mirror) {
  for (const auto& [index, source] : mirror.sources)
    if (source.name == mirror.defaultSourceName) return index;
  return std::nullopt;
}

std::uint32_t serverRate(const PaMirror& mirror) { return mirror.rate > 0 ? mirror.rate : kPaDefaultRate; }

std::optional<std::int32_t> sinkInputProcess(const PaMirror& mirror, const PaSinkInput& input,
                                             const PaPidOfClient& pidOf) {
  // Without this the fallback below would ask pidOf about a client that does not exist.
  if (input.client == kPaNoIndex) return std::nullopt;
  const auto client = mirror.clients.find(input.client);
  // A client not seen yet: the stream carries its client's properties too.
  const auto process =
      client != mirror.clients.end() ? pidOf(client->second) : pidOf(PaClient{input.client, input.props});
  if (!process) return std::nullopt;
  return process->pid;
}

// Clients make the entries; the sink inputs then only add to entries that exist. Two clients with
// the same pid share one entry, and the later one fills only the texts still empty.
std::vector<ProcessObject> paProcessObjects(const PaMirror& mirror, std::uint32_t ownClient,
                                            const PaPidOfClient& pidOf) {
  std::vector<ProcessObject> processes;
  std::map<std::uint32_t, std::int32_t> clientPids;
  std::map<std::int32_t, std::string> streamClaims;
  for (const auto& [index, client] : mirror.clients) {
    if (index == ownClient) continue;
    const auto process = pidOf(client);
    if (!process) continue;
    const std::int32_t pid = process->pid;
    clientPids[index] = pid;
    auto it = std::find_if(processes.begin(), processes.end(), [&](const ProcessObject& p) { return p.pid == pid; });
    if (it == processes.end()) it = processes.insert(processes.end(), processObjectOf(pid, process->inOwnView));
    if (it->appId.empty()) it->appId = std::string(paPropText(client.props, "application.id"));
    if (it->name.empty()) it->name = std::string(paPropText(client.props, "application.name"));
    if (it->binary.empty()) it->binary = std::string(paPropText(client.props, "application.process.binary"));
  }
  for (const auto& [index, input] : mirror.sinkInputs) {
    const auto pid = clientPids.find(input.client);
    // Passes over inputs of ownClient, of clients pidOf did not place, and of no known client.
    if (pid == clientPids.end()) continue;
    // Every pid in clientPids got its entry in the loop above, so the search finds one to
    // dereference.
    auto& process =
        *std::find_if(processes.begin(), processes.end(), [&](const ProcessObject& p) { return p.pid == pid->second; });
    if (streamClaims[process.pid].empty())
      streamClaims[process.pid] = std::string(paPropText(input.props, "application.id"));
    const auto sink = mirror.sinks.find(input.sink);
    if (!input.corked && sink != mirror.sinks.end() && !sink->second.suspended) process.isRunningOutput = true;
  }
  for (auto& process : processes)
    if (process.appId.empty()) process.appId = streamClaims[process.pid];
  return processes;
}

bool tapTakesSinkInput(const TapSelection& selection, std::optional<std::int32_t> inputProcess,
                       const PaSinkInput& input, const std::vector<std::uint32_t>& tapSinks) {
  if (input.client == kPaNoIndex) return false;
  if (std::find(tapSinks.begin(), tapSinks.end(), input.sink) != tapSinks.end()) return false;
  return tapTakesStream(selection, inputProcess);
}

std::string moduleArgumentValue(std::string_view value) {
  std::string quoted = "'";
  // The text it's becomes 'its': a quote left in would end the value early and turn the rest into
  // further arguments.
  for (const char c : value)
    if (c != '\'') quoted += c;
  return quoted + "'";
}

std::string tapSinkArguments(std::string_view sinkName, std::string_view description, std::uint32_t rate,
                             std::string_view owner) {
  // The sink's properties are parsed once more by the proplist parser: double quotes there.
  std::string properties = "device.description=\"";
  // Double quotes enclose each property and single quotes the whole list. A quote or backslash in
  // the description could disturb either level, so they are dropped: My "Mix" gives
  // device.description="My Mix".
  for (const char c : description)
    if (c != '"' && c != '\'' && c != '\\') properties += c;
  properties += "\" " + std::string(kTapOwnerProperty) + "=\"" + std::string(owner) + "\"";
  return "sink_name=" + moduleArgumentValue(sinkName) + " format=float32le rate=" + std::to_string(rate) +
         " channels=2 channel_map=front-left,front-right sink_properties=" + moduleArgumentValue(properties);
}

// With sinks p1 and p3 on the server and p2 refused, the prefix p gives p4; once p1 is gone it
// gives p1 again.
std::string freeTapSinkName(const PaMirror& mirror, std::string_view prefix, const std::vector<std::string>& refused) {
  std::set<std::string_view> taken;
  for (const auto& [index, sink] : mirror.sinks) taken.insert(sink.name);
  for (const std::string& name : refused) taken.insert(name);
  for (unsigned slot = 1;; ++slot) {
    std::string name = std::string(prefix) + std::to_string(slot);
    if (!taken.count(name)) return name;
  }
}

std::string ownStreamMemoryName() { return std::string(HostBundleId) + ".tap"; }

std::string loopbackArguments(std::string_view tapSinkName, std::string_view toSink, std::uint32_t latencyMs) {
  const std::string streamProperties =
      "media.name=\"CorvanellePRO tap return\" module-stream-restore.id=\"" + ownStreamMemoryName() + "\"";
  // modulesToSweep cuts the .monitor suffix off again to find the sink. The dont_move flags pin
  // both ends, so the loopback keeps reading this tap sink and playing into toSink.
  return "source=" + moduleArgumentValue(std::string(tapSinkName) + ".monitor") +
         " sink=" + moduleArgumentValue(toSink) + " latency_msec=" + std::to_string(latencyMs) +
         " source_dont_move=true sink_dont_move=true" +
         " sink_input_properties=" + moduleArgumentValue(streamProperties) +
         " source_output_properties=" + moduleArgumentValue(streamProperties);
}

// Walks the pairs from left to right and returns the first whose whole name matches, so sink does
// not match sink_name. For sink_name='a b' rate=48000 and the key rate, the first pair ends after
// its closing quote at 15, and the next starts at 16 and gives 48000. Quoted values are stepped
// over whole, so a key=value inside one is not taken for an argument.
std::string moduleArgument(std::string_view argument, std::string_view key) {
  std::size_t at = 0;
  while (at < argument.size()) {
    while (at < argument.size() && argument[at] == ' ') ++at;
    const std::size_t equals = argument.find('=', at);
    if (equals == std::string_view::npos) return {};
    const std::string_view name = argument.substr(at, equals - at);
    std::size_t end = equals + 1;
    std::string value;
    if (end < argument.size() && (argument[end] == '\'' || argument[end] == '"')) {
      const char quote = argument[end];
      const std::size_t close = argument.find(quote, end + 1);
      // A quote that is never closed takes the rest of the argument as its value.
      value = std::string(argument.substr(end + 1, close == std::string_view::npos ? close : close - end - 1));
      end = close == std::string_view::npos ? argument.size() : close + 1;
    } else {
      const std::size_t space = argument.find(' ', end);
      value = std::string(argument.substr(end, space == std::string_view::npos ? space : space - end));
      end = space == std::string_view::npos ? argument.size() : space;
    }
    if (name == key) return value;
    at = end;
  }
  return {};
}

std::vector<std::uint32_t> modulesToSweep(const PaMirror& mirror, std::string_view tapSinkPrefix,
                                          const std::function<bool(std::string_view owner)>& ownerAlive) {
  std::set<std::string> deadSinks;
  std::vector<std::uint32_t> sinkModules;
  for (const auto& [index, module] : mirror.modules) {
    if (module.name != "module-null-sink") continue;
    const std::string name = moduleArgument(module.argument, "sink_name");
    if (!name.starts_with(tapSinkPrefix)) continue;
    std::string owner;
    for (const auto& [sinkIndex, sink] : mirror.sinks)
      if (sink.name == name) owner = std::string(paPropText(sink.props, kTapOwnerProperty));
    // A sink that names no owner, or is not among the mirror's sinks, counts as dead without
    // asking ownerAlive.
    if (!owner.empty() && ownerAlive(owner)) continue;
    deadSinks.insert(name);
    sinkModules.push_back(index);
  }
  std::vector<std::uint32_t> sweep;
  // A second pass, since modules come in index order and a loopback may stand before the sink it
  // uses.
  for (const auto& [index, module] : mirror.modules) {
    if (module.name != "module-loopback") continue;
    std::string source = moduleArgument(module.argument, "source");
    if (source.ends_with(".monitor")) source.resize(source.size() - 8);
    if (deadSinks.count(source) || deadSinks.count(moduleArgument(module.argument, "sink"))) sweep.push_back(index);
  }
  sweep.insert(sweep.end(), sinkModules.begin(), sinkModules.end());
  return sweep;
}

// Recording a monitor leaves the input playing where it is, so a muted tap can only be served by
// moving its streams.
PaTapRoute chooseTapRoute(bool muted, PaStreamMoves moves) {
  if (moves != PaStreamMoves::refused) return muted ? PaTapRoute::moveStreams : PaTapRoute::monitorOrMove;
  return muted ? PaTapRoute::refuse : PaTapRoute::recordMonitors;
}

// An input whose sink is not in the mirror fails. For a tap at 48000 a sink at 44100 fails
// whatever its latency; at equal rates 25000 microseconds still pass and 25001 do not.
bool monitorHearsAllOf(const PaMirror& mirror, const PaSinkInput& input, std::uint32_t rate) {
  const auto sink = mirror.sinks.find(input.sink);
  return sink != mirror.sinks.end() && sink->second.rate == rate && input.sinkLatencyUsec <= kMonitorMissUsec;
}
