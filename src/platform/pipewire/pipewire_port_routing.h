#pragma once
// Which output port feeds which input port when a node's channels are carried into a stereo
// or mono input: by channel name, and ports without one (a JACK application's) by their
// order; and the links a muted tap cuts. Plain rules over the mirror.

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/pipewire/pipewire_mirror.h"

// The channels of a stereo sink that an output port feeds, by its audio.channel: left-hand
// channels to FL, right-hand ones to FR, centre and mono ones to both.
std::vector<std::string_view> stereoTargetsFor(std::string_view channel);
// Pairs of (output port, input port) that carry a node's channels into a stereo or mono
// input, by channel name: FL, RL, SL to FL; FR, RR, SR to FR; MONO, FC, LFE to both; with
// equal names first, and by order where the names say nothing.
std::vector<std::pair<std::uint32_t, std::uint32_t>> channelPairs(const std::vector<const PwPort*>& outputs,
                                                                  const std::vector<const PwPort*>& inputs);

// The stereo channels each audio output port of one node feeds. A port with an audio.channel
// feeds what stereoTargetsFor says; ports without one are paired by their order on the node:
// the first to the left, the second to the right and so on, a single one to both.
struct PortTargets {
  const PwPort* port = nullptr;
  std::vector<std::string_view> channels;
};
std::vector<PortTargets> stereoTargetsOfPorts(std::vector<const PwPort*> outputs);

// The links by which a node's output ports reach any node but keep (the tap's sink) and the
// taps of other captures, in the graph's order.
std::vector<PwLink> linksTowardsOthers(const PwMirror& graph, std::uint32_t node, std::uint32_t keep);
