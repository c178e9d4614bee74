#pragma once
// JACK applications (through pipewire-jack) play from nodes of their own kind: no media.class,
// media.type Audio, client.api jack, and output ports without an audio.channel. Their output
// ports carry the application's audio, so such a node counts as the process's output stream.
// The session manager does not route them (the application links its ports itself), so a
// muted tap cannot move them: it cuts their other links instead.

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/pipewire/pipewire_mirror.h"

// A JACK client's node: no media.class, media.type Audio.
bool isJackNode(const PwNode& node);
// A port that carries audio: format.dsp names audio (JACK MIDI ports do not), or says nothing.
bool isAudioPort(const PwPort& port);
// A JACK node with at least one audio output port.
bool isJackOutputNode(const PwGraphMirror& graph, const PwNode& node);
// A node that plays a process's audio: an output stream, or a JACK node with audio outputs.
bool isPlaybackNode(const PwGraphMirror& graph, const PwNode& node);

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
std::vector<PwLink> linksTowardsOthers(const PwGraphMirror& graph, std::uint32_t node, std::uint32_t keep);
