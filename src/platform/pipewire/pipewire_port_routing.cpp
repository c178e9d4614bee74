/*
 * Sorts a node's channels into the left or right side of a stereo input and lists the links a mute
 * has to cut. stereoTargetsFor is the shared rule: channelPairs applies it once an equal name is
 * not found, stereoTargetsOfPorts to each port that has a name. linksTowardsOthers stands apart
 * and only reads the mirror's links and nodes. Nothing is kept between calls.
 */
#include "platform/pipewire/pipewire_port_routing.h"

#include <algorithm>
#include <charconv>

#include "audio/audio_hardware.h"

// The views returned point at string literals, so they outlive the channel argument.
std::vector<std::string_view> stereoTargetsFor(std::string_view channel) {
  static constexpr std::string_view left[] = {"FL", "SL", "RL", "FLC", "RLC", "FLW", "FLH", "TFL", "TSL", "TRL", "BLC"};
  static constexpr std::string_view right[] = {"FR",  "SR",  "RR",  "FRC", "RRC", "FRW",
                                               "FRH", "TFR", "TSR", "TRR", "BRC"};
  if (std::find(std::begin(left), std::end(left), channel) != std::end(left)) return {"FL"};
  if (std::find(std::begin(right), std::end(right), channel) != std::end(right)) return {"FR"};
  // Numbered channels of pro-audio streams alternate between the sides.
  if (channel.starts_with("AUX") && channel.size() > 3) {
    // The whole rest must be a number: AUX0 gives FL and AUX1 gives FR, while AUX1x falls through
    // to both sides.
    unsigned index = 0;
    const auto [end, error] = std::from_chars(channel.data() + 3, channel.data() + channel.size(), index);
    if (error == std::errc() && end == channel.data() + channel.size()) return {index % 2 == 0 ? "FL" : "FR"};
  }
  return {"FL", "FR"};
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> channelPairs(const std::vector<const PwPort*>& outputs,
                                                                  const std::vector<const PwPort*>& inputs) {
  const auto inputNamed = [&](std::string_view channel) -> const PwPort* {
    for (const PwPort* input : inputs)
      if (input->channel == channel) return input;
    return nullptr;
  };
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const PwPort& output = *outputs[i];
    // An empty name must not count as equal, or every unnamed output would land on the first
    // unnamed input.
    if (const PwPort* same = inputNamed(output.channel); same && !output.channel.empty()) {
      pairs.emplace_back(output.id, same->id);
      continue;
    }
    bool paired = false;
    for (std::string_view channel : stereoTargetsFor(output.channel)) {
      if (const PwPort* input = inputNamed(channel)) {
        pairs.emplace_back(output.id, input->id);
        paired = true;
      }
    }
    // The place counts over all outputs, paired ones included: the third output can only fall back
    // to the third input.
    if (!paired && i < inputs.size()) pairs.emplace_back(output.id, inputs[i]->id);
  }
  return pairs;
}

// Takes its own copy of the list to filter and sort; the result still points at the caller's
// ports.
std::vector<PortTargets> stereoTargetsOfPorts(std::vector<const PwPort*> outputs) {
  std::erase_if(outputs, [](const PwPort* port) { return !isAudioPort(*port); });
  std::stable_sort(outputs.begin(), outputs.end(),
                   [](const PwPort* a, const PwPort* b) { return a->index < b->index; });
  const auto unnamed =
      std::count_if(outputs.begin(), outputs.end(), [](const PwPort* p) { return p->channel.empty(); });
  std::vector<PortTargets> targets;
  // Counts unnamed ports only: after a named FL, the first unnamed port still goes left and the
  // next right.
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

std::vector<PwLink> linksTowardsOthers(const PwMirror& graph, std::uint32_t node, std::uint32_t keep) {
  std::vector<PwLink> links;
  for (const auto& [id, link] : graph.links) {
    if (link.outputNode != node || link.inputNode == keep) continue;
    // Another capture's tap hears it as ours does, muted or not.
    const auto input = graph.nodes.find(link.inputNode);
    // A link whose input node is not in the mirror counts as one towards others.
    if (input != graph.nodes.end() && deviceName(input->second).starts_with(kTapDeviceNamePrefix)) continue;
    links.push_back(link);
  }
  return links;
}
