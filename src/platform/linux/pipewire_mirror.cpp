/*
 * Answers questions about a PwGraphMirror: which nodes are devices, their channels and rates,
 * which process stands behind a client or node, and which app id that process claims. The
 * functions only read what they are given and keep nothing between calls, so the caller must keep
 * the mirror unchanged meanwhile; pipewire_platform.cpp does so by holding PipewireGraph::Lock.
 * Nearly everything rests on propText and propNumber, which turn missing or malformed properties
 * into empty results. Process lookup runs from declaredProcess through clientProcess to
 * nodeProcess and processObjects.
 */
#include "platform/linux/pipewire_mirror.h"

#include <spa/utils/json.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "platform/linux/pipewire_jack_nodes.h"

// The view points into the map's own string, so it must not outlive props or a change to that
// entry. Callers cannot tell a missing key from an empty value.
std::string_view propText(const PwProps& props, std::string_view key) {
  const auto it = props.find(key);
  return it == props.end() ? std::string_view() : std::string_view(it->second);
}

// Accepts a value only when the whole text is a decimal number that fits 64 bits: "48000" parses,
// while "48000 Hz", "+5" and "" give nullopt. Negative numbers pass, so callers check the range
// themselves.
std::optional<std::int64_t> propNumber(const PwProps& props, std::string_view key) {
  const std::string_view text = propText(props, key);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool isDeviceClass(std::string_view mediaClass) {
  return mediaClass == "Audio/Source" || mediaClass == "Audio/Source/Virtual" || mediaClass == "Audio/Duplex" ||
         mediaClass == "Audio/Sink";
}

bool isOutputStream(const PwNode& node) { return propText(node.props, "media.class") == "Stream/Output/Audio"; }

std::vector<std::uint32_t> deviceNodeIds(const PwGraphMirror& graph) {
  std::vector<std::uint32_t> ids;
  for (const auto& [id, node] : graph.nodes)
    if (isDeviceClass(propText(node.props, "media.class"))) ids.push_back(id);
  return ids;
}

std::uint32_t defaultSourceNode(const PwGraphMirror& graph) {
  // Without this check an empty default would match a device that has no node.name, since propText
  // returns an empty view for it.
  if (graph.defaultSourceName.empty()) return 0;
  for (const auto& [id, node] : graph.nodes)
    if (isDeviceClass(propText(node.props, "media.class")) &&
        propText(node.props, "node.name") == graph.defaultSourceName)
      return id;
  return 0;
}

std::string deviceName(const PwNode& node) {
  for (const char* key : {"node.description", "node.nick", "node.name"}) {
    const std::string_view text = propText(node.props, key);
    if (!text.empty()) return std::string(text);
  }
  return {};
}

// Splits at brackets, commas, quotes and blanks alike, so "[ FL, FR ]" and "FL,FR" both give FL
// and FR. Runs of separators add no empty names.
std::vector<std::string> channelPositions(std::string_view position) {
  std::vector<std::string> names;
  std::string name;
  for (char c : position) {
    if (c == '[' || c == ']' || c == ',' || c == ' ' || c == '\t' || c == '"') {
      if (!name.empty()) names.push_back(std::move(name));
      // A moved-from string has unspecified content, so it is cleared before the next name is
      // gathered.
      name.clear();
    } else {
      name += c;
    }
  }
  if (!name.empty()) names.push_back(std::move(name));
  return names;
}

std::uint32_t captureChannels(const PwGraphMirror& graph, const PwNode& node) {
  const std::string_view mediaClass = propText(node.props, "media.class");
  // Sinks pass isDeviceClass and so appear in deviceNodeIds, but they offer nothing to capture,
  // whatever format they carry.
  if (mediaClass == "Audio/Sink") return 0;
  if (node.formatChannels > 0) return node.formatChannels;
  if (node.offeredChannels > 0) return node.offeredChannels;
  if (const auto channels = propNumber(node.props, "audio.channels"); channels && *channels > 0)
    return static_cast<std::uint32_t>(*channels);
  if (const auto n = channelPositions(propText(node.props, "audio.position")).size(); n > 0)
    return static_cast<std::uint32_t>(n);
  // Last resort: counts the node's own output ports. Input ports of a duplex device and monitor
  // ports are left out, so two outputs beside two inputs give 2.
  std::uint32_t ports = 0;
  for (const auto& [id, port] : graph.ports)
    if (port.nodeId == node.id && port.isOutput && !port.isMonitor) ++ports;
  return ports;
}

// Zero means unset at each step. With no forced rate and a settings clock of 44100 the answer is
// 44100, and the constant keeps the result above zero for callers such as nominalRate.
std::uint32_t graphRate(const PwGraphMirror& graph) {
  if (graph.settingsForcedRate > 0) return graph.settingsForcedRate;
  if (graph.settingsClockRate > 0) return graph.settingsClockRate;
  if (graph.serverClockRate > 0) return graph.serverClockRate;
  return 48000;
}

double nominalRate(const PwGraphMirror& graph, const PwNode& node) {
  if (node.formatRate > 0) return node.formatRate;
  if (const auto rate = propNumber(node.props, "audio.rate"); rate && *rate > 0) return static_cast<double>(*rate);
  return graphRate(graph);
}

std::optional<DeclaredProcess> declaredProcess(const PwClient& client) {
  const auto secPid = propNumber(client.props, "pipewire.sec.pid");
  const auto claimedPid = propNumber(client.props, "application.process.id");
  // Bounds the pid before the narrowing casts below. Zero is refused too, as nodeProcess returns
  // it for "no process".
  const auto usable = [](std::optional<std::int64_t> pid) { return pid && *pid > 0 && *pid <= INT32_MAX; };
  // The flag in the result tells a pid taken from the client's own claim (true) from the
  // connection's pid (false). For a client connected by the sound server with connection pid 900,
  // a claim of 4321 gives 4321 and true, while a claim of 900 gives nullopt.
  if (usable(secPid) && !client.connectedBySoundServer)
    return DeclaredProcess{static_cast<std::int32_t>(*secPid), false};
  // Connected by the sound system itself: either its own connection, or one that the
  // PulseAudio-protocol server made for an application, which names that application.
  if (usable(claimedPid) && (!usable(secPid) || *claimedPid != *secPid))
    return DeclaredProcess{static_cast<std::int32_t>(*claimedPid), true};
  return std::nullopt;
}

// A positive identifiedProcess overrides the declaration, a negative one rules out any process
// even if one is declared, and zero falls back to declaredProcess.
std::optional<std::int32_t> clientProcess(const PwClient& client) {
  if (client.identifiedProcess > 0) return client.identifiedProcess;
  if (client.identifiedProcess < 0) return std::nullopt;
  const auto declared = declaredProcess(client);
  if (!declared) return std::nullopt;
  return declared->pid;
}

std::int32_t nodeProcess(const PwGraphMirror& graph, const PwNode& node) {
  const auto clientId = propNumber(node.props, "client.id");
  if (!clientId) return 0;
  const auto client = graph.clients.find(static_cast<std::uint32_t>(*clientId));
  if (client == graph.clients.end()) return 0;
  return clientProcess(client->second).value_or(0);
}

// Makes one entry per pid, in the order its first client is met, then gathers ids and playback
// state across all clients of that pid.
std::vector<PwProcess> processObjects(const PwGraphMirror& graph) {
  std::vector<PwProcess> processes;
  const auto entryFor = [&](std::int32_t pid) -> PwProcess* {
    for (auto& p : processes)
      if (p.pid == pid) return &p;
    return nullptr;
  };
  for (const auto& [id, client] : graph.clients)
    if (const auto pid = clientProcess(client); pid && !entryFor(*pid)) processes.push_back(PwProcess{*pid, "", false});

  // The app id: the portal's word first, then what the clients and their streams claim.
  for (auto& process : processes) {
    std::string portal, clientClaim, streamClaim;
    std::set<std::uint32_t> clientIds;
    for (const auto& [id, client] : graph.clients) {
      // A client without a process yields nullopt, which differs from every pid, so it is skipped
      // here.
      if (clientProcess(client) != process.pid) continue;
      clientIds.insert(id);
      // The first non-empty value wins, so later clients of the same process only fill gaps.
      if (portal.empty()) portal = propText(client.props, "pipewire.access.portal.app_id");
      if (clientClaim.empty()) clientClaim = propText(client.props, "application.id");
    }
    // Nodes are matched through clientIds, which is why the client loop has to finish first.
    for (const auto& [id, node] : graph.nodes) {
      const auto clientId = propNumber(node.props, "client.id");
      if (!clientId || !clientIds.count(static_cast<std::uint32_t>(*clientId))) continue;
      if (streamClaim.empty() && propText(node.props, "media.class").starts_with("Stream/"))
        streamClaim = propText(node.props, "application.id");
      if (isPlaybackNode(graph, node) && node.running) process.isRunningOutput = true;
    }
    // With no portal id, a client claim "a" beats a stream claim "b". If all three are empty the
    // id stays empty, and makePipewirePlatform leaves that process out of its claims.
    process.claimedAppId = !portal.empty() ? portal : !clientClaim.empty() ? clientClaim : streamClaim;
  }
  return processes;
}

// Chooses the sides of a stereo pair that a channel feeds. Names on neither list, such as FC, LFE
// or MONO, go to both.
std::vector<std::string_view> stereoTargetsFor(std::string_view channel) {
  static constexpr std::string_view left[] = {"FL", "SL", "RL", "FLC", "RLC", "FLW", "FLH", "TFL", "TSL", "TRL", "BLC"};
  static constexpr std::string_view right[] = {"FR",  "SR",  "RR",  "FRC", "RRC", "FRW",
                                               "FRH", "TFR", "TSR", "TRR", "BRC"};
  if (std::find(std::begin(left), std::end(left), channel) != std::end(left)) return {"FL"};
  if (std::find(std::begin(right), std::end(right), channel) != std::end(right)) return {"FR"};
  // Numbered channels of pro-audio streams alternate between the sides.
  if (channel.starts_with("AUX") && channel.size() > 3) {
    unsigned index = 0;
    const auto [end, error] = std::from_chars(channel.data() + 3, channel.data() + channel.size(), index);
    // AUX0 goes left and AUX3 right. A suffix that is not wholly a number, as in AUX1x, falls
    // through to both sides.
    if (error == std::errc() && end == channel.data() + channel.size()) return {index % 2 == 0 ? "FL" : "FR"};
  }
  return {"FL", "FR"};
}

bool hasSessionManager(const PwGraphMirror& graph) {
  if (graph.hasDefaultMetadata) return true;
  for (const auto& [id, client] : graph.clients) {
    const std::string_view name = propText(client.props, "application.name");
    if (name == "WirePlumber" || name == "pipewire-media-session") return true;
  }
  return false;
}

std::string metadataNodeName(std::string_view json) {
  spa_json top, object;
  spa_json_init(&top, json.data(), json.size());
  if (spa_json_enter_object(&top, &object) <= 0) return {};
  char key[64];
  while (spa_json_get_string(&object, key, sizeof key) > 0) {
    const char* value = nullptr;
    // The value is consumed before the key is compared, so that the next round starts at a key and
    // not at a skipped value.
    const int length = spa_json_next(&object, &value);
    if (length <= 0) break;
    if (std::string_view(key) != "name") continue;
    if (!spa_json_is_string(value, length)) return {};
    // The raw token still has its quotes and escapes, so its length plus a terminator is room
    // enough: "mic" in quotes is 5 bytes, gets a buffer of 6, and is cut to 3 below.
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    if (spa_json_parse_stringn(value, length, text.data(), static_cast<int>(text.size())) <= 0) return {};
    text.resize(std::char_traits<char>::length(text.c_str()));
    return text;
  }
  return {};
}
