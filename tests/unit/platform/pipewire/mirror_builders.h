#pragma once
// Nodes and ports of a prepared mirror, for the tests of the rules over it.

#include <cstdint>
#include <string>

#include "platform/pipewire/pipewire_mirror.h"

inline PwNode node(std::uint32_t id, PwProps props, bool running = false) {
  PwNode n;
  n.id = id;
  n.props = std::move(props);
  n.running = running;
  return n;
}

// format: format.dsp, "8 bit raw midi" for a MIDI port.
inline PwPort port(std::uint32_t id, std::uint32_t nodeId, bool output, std::uint32_t index, std::string channel = "",
                   std::string format = "32 bit float mono audio") {
  PwPort p;
  p.id = id;
  p.nodeId = nodeId;
  p.isOutput = output;
  p.index = index;
  p.channel = std::move(channel);
  p.format = std::move(format);
  return p;
}
