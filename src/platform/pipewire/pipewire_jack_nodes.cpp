/*
 * Classifies nodes and ports of the mirrored graph, gives output ports their stereo sides, and
 * picks the links that take a node's audio elsewhere. No state is kept between calls; port results
 * point at the caller's ports, while links are returned as copies.
 */
#include "platform/pipewire/pipewire_jack_nodes.h"

#include <algorithm>

#include "audio/audio_hardware.h"

bool isJackNode(const PwNode& node) {
  return propText(node.props, "media.class").empty() && propText(node.props, "media.type") == "Audio";
}

bool isAudioPort(const PwPort& port) { return port.format.empty() || port.format.ends_with(" audio"); }

bool isJackOutputNode(const PwGraphMirror& graph, const PwNode& node) {
  if (!isJackNode(node)) return false;
  return std::any_of(graph.ports.begin(), graph.ports.end(), [&](const auto& entry) {
    const PwPort& port = entry.second;
    return port.nodeId == node.id && port.isOutput && !port.isMonitor && isAudioPort(port);
  });
}

bool isPlaybackNode(const PwGraphMirror& graph, const PwNode& node) {
  return isOutputStream(node) || isJackOutputNode(graph, node);
}

std::vector<PortTargets> stereoTargetsOfPorts(std::vector<const PwPort*> outputs) {
  // Goes before the count of unnamed ports: one unnamed audio port beside a MIDI port still counts
  // as single and feeds both sides.
  std::erase_if(outputs, [](const PwPort* port) { return !isAudioPort(*port); });
  std::stable_sort(outputs.begin(), outputs.end(),
                   [](const PwPort* a, const PwPort* b) { return a->index < b->index; });
  const auto unnamed =
      std::count_if(outputs.begin(), outputs.end(), [](const PwPort* p) { return p->channel.empty(); });
  std::vector<PortTargets> targets;
  // Advances for unnamed ports only: unnamed, named, unnamed gives FL, the named port's own
  // targets, then FR.
  std::size_t order = 0;
  for (const PwPort* port : outputs) {
    if (!port->channel.empty())
      targets.push_back({port, stereoTargetsFor(port->channel)});
    else if (unnamed == 1)
      targets.push_back({port, {"FL", "FR"}});
    else
      targets.push_back({port, {order++ % 2 == 0 ? "FL" : "FR"}});
  }
  return targets;
}

std::vector<PwLink> linksTowardsOthers(const PwGraphMirror& graph, std::uint32_t node, std::uint32_t keep) {
  std::vector<PwLink> links;
  for (const auto& [id, link] : graph.links) {
    if (link.outputNode != node || link.inputNode == keep) continue;
    // Another capture's tap hears it as ours does, muted or not.
    const auto input = graph.nodes.find(link.inputNode);
    // A link whose input node is not in the mirror is kept, since nothing shows it to be a tap.
    if (input != graph.nodes.end() && deviceName(input->second).starts_with(kTapDeviceNamePrefix)) continue;
    links.push_back(link);
  }
  return links;
}
