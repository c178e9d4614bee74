/*
 * Derives devices, processes and stream roles from a plain copy of the graph. Each function takes
 * the mirror or one of its entries by const reference and keeps nothing between calls, so an
 * answer is as current as the mirror passed in. The property readers at the top carry the rest:
 * node and client rules compare their text, and an absent property reads like an empty one. Small
 * predicates then build larger ones, up to the process list, which joins nodes to clients and
 * clients to pids.
 */
#include "platform/pipewire/pipewire_mirror.h"

#include <spa/utils/json.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <unordered_map>

#include "platform/linux/process_identity.h"

// The view points into the map's own string, so it must not outlive that entry or a change to it.
// A missing key and an empty value give the same result.
std::string_view propText(const PwProps& props, std::string_view key) {
  const auto it = props.find(key);
  return it == props.end() ? std::string_view() : std::string_view(it->second);
}

std::optional<std::int64_t> propNumber(const PwProps& props, std::string_view key) {
  const std::string_view text = propText(props, key);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits with an optional minus: for "48000 Hz" parsing stops at the
  // space, before the end, and the result is absent rather than 48000. Numbers too large for 64
  // bits are refused through the error code.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool isDeviceClass(std::string_view mediaClass) {
  return mediaClass == "Audio/Source" || mediaClass == "Audio/Source/Virtual" || mediaClass == "Audio/Duplex" ||
         mediaClass == "Audio/Sink";
}

bool isOutputStream(const PwNode& node) { return propText(node.props, "media.class") == "Stream/Output/Audio"; }

std::vector<std::uint32_t> deviceNodeIds(const PwMirror& graph) {
  std::vector<std::uint32_t> ids;
  for (const auto& [id, node] : graph.nodes)
    if (isDeviceClass(propText(node.props, "media.class"))) ids.push_back(id);
  return ids;
}

std::uint32_t defaultSourceNode(const PwMirror& graph) {
  // Without this test an empty default name would match the first device node that has no
  // node.name, since that also reads as "".
  if (graph.defaultSourceName.empty()) return 0;
  for (const auto& [id, node] : graph.nodes)
    if (isDeviceClass(propText(node.props, "media.class")) &&
        propText(node.props, "node.name") == graph.defaultSourceName)
      return id;
  return 0;
}

bool isDefaultMonitor(const PwMirror& graph, const PwNode& node) {
  return propText(node.props, "media.class") == "Audio/Sink" && !graph.defaultSourceName.empty() &&
         propText(node.props, "node.name") == graph.defaultSourceName;
}

std::string deviceName(const PwNode& node) {
  for (const char* key : {"node.description", "node.nick", "node.name"}) {
    const std::string_view text = propText(node.props, key);
    if (!text.empty()) return std::string(text);
  }
  return {};
}

std::string inputDeviceName(const PwMirror& graph, const PwNode& node) {
  return isDefaultMonitor(graph, node) ? "Monitor of " + deviceName(node) : deviceName(node);
}

std::string inputDeviceUid(const PwMirror& graph, const PwNode& node) {
  std::string uid(propText(node.props, "node.name"));
  if (isDefaultMonitor(graph, node)) uid += ".monitor";
  return uid;
}

// Splits on brackets, commas, blanks and quotes. A name is stored only when it has characters, so
// the run ", " in "[ FL, FR ]" adds no empty entry and the result is FL and FR.
std::vector<std::string> channelPositions(std::string_view position) {
  std::vector<std::string> names;
  std::string name;
  for (char c : position) {
    if (c == '[' || c == ']' || c == ',' || c == ' ' || c == '\t' || c == '"') {
      if (!name.empty()) names.push_back(std::move(name));
      // A moved-from string has unspecified contents; clearing it makes the next name start empty.
      name.clear();
    } else {
      name += c;
    }
  }
  // In "FL,FR" no separator follows FR, so the last name is stored here.
  if (!name.empty()) names.push_back(std::move(name));
  return names;
}

std::uint32_t captureChannels(const PwMirror& graph, const PwNode& node) {
  const bool sink = propText(node.props, "media.class") == "Audio/Sink";
  // Leaves early so that an ordinary sink's playback format is not taken for capture channels.
  if (sink && !isDefaultMonitor(graph, node)) return 0;
  if (node.formatChannels > 0) return node.formatChannels;
  if (node.offeredChannels > 0) return node.offeredChannels;
  if (const auto channels = propNumber(node.props, "audio.channels"); channels && *channels > 0)
    return static_cast<std::uint32_t>(*channels);
  if (const auto n = channelPositions(propText(node.props, "audio.position")).size(); n > 0)
    return static_cast<std::uint32_t>(n);
  std::uint32_t ports = 0;
  // For a sink this counts monitor outputs, for other nodes the outputs that are not monitors: a
  // duplex node with two capture outputs and two monitor outputs gives 2.
  for (const auto& [id, port] : graph.ports)
    if (port.nodeId == node.id && port.isOutput && port.isMonitor == sink) ++ports;
  return ports;
}

std::uint32_t graphRate(const PwMirror& graph) {
  // In each of these fields 0 means not set, so the next one is tried.
  if (graph.settingsForcedRate > 0) return graph.settingsForcedRate;
  if (graph.settingsClockRate > 0) return graph.settingsClockRate;
  if (graph.serverClockRate > 0) return graph.serverClockRate;
  return kPwDefaultClockRate;
}

double nominalRate(const PwMirror& graph, const PwNode& node) {
  if (node.formatRate > 0) return node.formatRate;
  if (const auto rate = propNumber(node.props, "audio.rate"); rate && *rate > 0) return static_cast<double>(*rate);
  return graphRate(graph);
}

std::optional<std::int32_t> clientProcess(const PwClient& client) {
  if (!client.process) return std::nullopt;
  return client.process->pid;
}

std::int32_t nodeProcess(const PwMirror& graph, const PwNode& node) {
  const auto clientId = propNumber(node.props, "client.id");
  if (!clientId) return 0;
  const auto client = graph.clients.find(static_cast<std::uint32_t>(*clientId));
  if (client == graph.clients.end()) return 0;
  return clientProcess(client->second).value_or(0);
}

// Can be true where nodeProcess gives 0, because the application flag does not depend on a known
// pid.
bool isApplicationNode(const PwMirror& graph, const PwNode& node) {
  const auto clientId = propNumber(node.props, "client.id");
  if (!clientId) return false;
  const auto client = graph.clients.find(static_cast<std::uint32_t>(*clientId));
  return client != graph.clients.end() && client->second.application;
}

// The names are copied, so the set stays valid after the graph changes. It is built once and
// handed to isFilterReplay for each node, which saves a scan of the graph per node.
std::set<std::string, std::less<>> filterSinkGroups(const PwMirror& graph) {
  std::set<std::string, std::less<>> groups;
  for (const auto& [id, node] : graph.nodes) {
    const std::string_view group = propText(node.props, "node.link-group");
    if (!group.empty() && propText(node.props, "media.class") == "Audio/Sink") groups.emplace(group);
  }
  return groups;
}

bool isFilterReplay(const PwNode& node, const std::set<std::string, std::less<>>& filterSinkGroups) {
  const std::string_view group = propText(node.props, "node.link-group");
  // Nodes without a link group are never replays, and an output stream in a group that has no sink
  // is not one either.
  return !group.empty() && isOutputStream(node) && filterSinkGroups.count(group) != 0;
}

bool isJackNode(const PwNode& node) {
  return propText(node.props, "media.class").empty() && propText(node.props, "media.type") == "Audio";
}

// The leading space makes "audio" a whole last word: "32 bit float mono audio" passes, "8 bit raw
// midi" does not.
bool isAudioPort(const PwPort& port) { return port.format.empty() || port.format.ends_with(" audio"); }

bool isJackOutputNode(const PwMirror& graph, const PwNode& node) {
  // Tested first because it reads two properties, while the search below may walk all the graph's
  // ports.
  if (!isJackNode(node)) return false;
  return std::any_of(graph.ports.begin(), graph.ports.end(), [&](const auto& entry) {
    const PwPort& port = entry.second;
    return port.nodeId == node.id && port.isOutput && !port.isMonitor && isAudioPort(port);
  });
}

bool isPlaybackNode(const PwMirror& graph, const PwNode& node) {
  return isOutputStream(node) || isJackOutputNode(graph, node);
}

std::vector<ProcessObject> processObjects(const PwMirror& graph) {
  // One pass over the clients, one over the nodes.
  struct Claims {
    // Views into the graph's property strings, good only while the graph is unchanged during this
    // call; the winner is copied out at the end.
    std::string_view portal, client, stream;
  };
  std::vector<ProcessObject> processes;
  std::vector<Claims> claims;
  std::unordered_map<std::int32_t, std::size_t> processOfPid;
  std::unordered_map<std::uint32_t, std::size_t> processOfClient;
  for (const auto& [id, client] : graph.clients) {
    if (!client.process) continue;
    const std::int32_t pid = client.process->pid;
    // The size before the append is the index the new entry will get. With two clients of pid 100,
    // the first creates entry 0 and the second finds 0 and adds to it.
    const auto [entry, isNew] = processOfPid.try_emplace(pid, processes.size());
    if (isNew) {
      processes.push_back(processObjectOf(pid, client.process->inOwnView));
      // Grows together with processes, so one index serves both vectors. Indexes are kept rather
      // than pointers because an append may move the elements.
      claims.emplace_back();
    }
    processOfClient.emplace(id, entry->second);
    ProcessObject& process = processes[entry->second];
    // Fills gaps only: what processObjectOf supplied stays, then the client with the lowest id
    // that has a value wins.
    if (process.name.empty()) process.name = propText(client.props, "application.name");
    if (process.binary.empty()) process.binary = propText(client.props, "application.process.binary");
    // The app id: the portal's word first, then what the clients and their streams claim.
    Claims& claim = claims[entry->second];
    if (claim.portal.empty()) claim.portal = propText(client.props, "pipewire.access.portal.app_id");
    if (claim.client.empty()) claim.client = propText(client.props, "application.id");
  }
  for (const auto& [id, node] : graph.nodes) {
    const auto clientId = propNumber(node.props, "client.id");
    // An id outside 32 bits would wrap in the cast below and could credit the node to another
    // client: 4294967298 would become 2.
    if (!clientId || *clientId < 0 || *clientId > UINT32_MAX) continue;
    const auto owner = processOfClient.find(static_cast<std::uint32_t>(*clientId));
    if (owner == processOfClient.end()) continue;
    Claims& claim = claims[owner->second];
    if (claim.stream.empty() && propText(node.props, "media.class").starts_with("Stream/"))
      claim.stream = propText(node.props, "application.id");
    // Only ever set, so one running playback node is enough, whatever the process's other nodes
    // do.
    if (isPlaybackNode(graph, node) && node.running) processes[owner->second].isRunningOutput = true;
  }
  for (std::size_t i = 0; i < processes.size(); ++i) {
    const Claims& claim = claims[i];
    // Chosen after both passes because a better claim may come late: if client 30 has only an
    // application.id and client 41 of the same process has a portal id, the portal id wins.
    processes[i].appId = !claim.portal.empty() ? claim.portal : !claim.client.empty() ? claim.client : claim.stream;
  }
  return processes;
}

bool hasSessionManager(const PwMirror& graph) {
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
    // The value is read before the key is tested, so that a skipped entry leaves the parser at the
    // next key.
    const int length = spa_json_next(&object, &value);
    if (length <= 0) break;
    if (std::string_view(key) != "name") continue;
    // A name that is a number, an object or null counts as no name.
    if (!spa_json_is_string(value, length)) return {};
    // The token's length includes its quotes and unescaping does not lengthen it, so one more byte
    // for the terminator suffices: "alsa_input.pci" is 16 characters with quotes, the buffer 17,
    // and the resize below leaves 14.
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    if (spa_json_parse_stringn(value, length, text.data(), static_cast<int>(text.size())) <= 0) return {};
    text.resize(std::char_traits<char>::length(text.c_str()));
    return text;
  }
  return {};
}
