// Which output port feeds which input: by channel name, JACK-style ports without one by their
// order, and the links a muted tap cuts.

#include "platform/pipewire/pipewire_port_routing.h"

#include <gtest/gtest.h>

#include "unit/platform/pipewire/mirror_builders.h"

namespace {

struct ChannelCase {
  const char* channel;
  std::vector<std::string_view> targets;
};

// Left channels go left and right ones right. A channel with no side, such as FC, LFE, an empty or
// an unknown name, goes to both so that its sound is not lost. Numbered channels are split between
// the sides: AUX0 goes left, AUX7 right.
TEST(PipewireTapChannels, PairEveryOutputChannelWithTheSinksSides) {
  const ChannelCase cases[] = {
      {"FL", {"FL"}},   {"RL", {"FL"}},         {"SL", {"FL"}},        {"FR", {"FR"}},        {"RR", {"FR"}},
      {"SR", {"FR"}},   {"MONO", {"FL", "FR"}}, {"FC", {"FL", "FR"}},  {"LFE", {"FL", "FR"}}, {"AUX0", {"FL"}},
      {"AUX7", {"FR"}}, {"", {"FL", "FR"}},     {"UNK", {"FL", "FR"}},
  };
  for (const auto& c : cases) EXPECT_EQ(stereoTargetsFor(c.channel), c.targets) << c.channel;
}

// Each expected pair is an output port id followed by an input port id.
struct LinkPairCase {
  const char* what;
  std::vector<std::string> outputs;  // channel names of the output ports, ids 10, 11, ...
  std::vector<std::string> inputs;   // of the input ports, ids 20, 21, ...
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
};

// In the 5.1 case FC is port 12 and feeds both 20 and 21, while RL, port 14, feeds only 20. Equal
// names win over sides, so AUX1 goes to AUX1. Where the names match nothing, ports pair by
// position and surplus outputs stay unlinked: three outputs into one input give the single pair 10
// and 20.
TEST(PipewireLinkPairs, CarryEveryChannelIntoTheInputsByNameThenByOrder) {
  const LinkPairCase cases[] = {
      {"stereo into stereo", {"FL", "FR"}, {"FL", "FR"}, {{10, 20}, {11, 21}}},
      {"mono into stereo: both sides", {"MONO"}, {"FL", "FR"}, {{10, 20}, {10, 21}}},
      {"mono into mono", {"MONO"}, {"MONO"}, {{10, 20}}},
      {"5.1 into stereo",
       {"FL", "FR", "FC", "LFE", "RL", "RR"},
       {"FL", "FR"},
       {{10, 20}, {11, 21}, {12, 20}, {12, 21}, {13, 20}, {13, 21}, {14, 20}, {15, 21}}},
      {"numbered channels into the same numbers", {"AUX0", "AUX1"}, {"AUX0", "AUX1"}, {{10, 20}, {11, 21}}},
      {"names that say nothing: in order", {"", ""}, {"X", "Y"}, {{10, 20}, {11, 21}}},
      {"more outputs than inputs", {"", "", ""}, {"X"}, {{10, 20}}},
      {"no inputs yet", {"FL", "FR"}, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<PwPort> ports;
    for (std::size_t i = 0; i < c.outputs.size(); ++i)
      ports.push_back(PwPort{static_cast<std::uint32_t>(10 + i), 1, true, false, c.outputs[i]});
    for (std::size_t i = 0; i < c.inputs.size(); ++i)
      ports.push_back(PwPort{static_cast<std::uint32_t>(20 + i), 2, false, false, c.inputs[i]});
    // Pointers are taken only once the vector is complete, because a later push_back could move
    // the ports and leave the pointers dangling.
    std::vector<const PwPort*> outputs, inputs;
    for (const PwPort& port : ports) (port.isOutput ? outputs : inputs).push_back(&port);
    EXPECT_EQ(channelPairs(outputs, inputs), c.pairs) << c.what;
  }
}

using Pairing = std::vector<std::pair<std::uint32_t, std::vector<std::string_view>>>;

struct PairCase {
  const char* what;
  std::vector<PwPort> ports;
  Pairing pairing;
};

// The result follows the ports' order number, not their place in the list: port 21 is given first
// but comes out second. MIDI ports are dropped before the sides are dealt out, so port 21 with
// order 1 becomes the first audio port and goes left. A lone port feeds both sides, or one ear
// would stay silent.
TEST(PipewirePortRouting, PortsWithoutAChannelArePairedByTheirOrder) {
  const PairCase cases[] = {
      {"two ports: first left, second right, whatever their ids",
       {port(21, 1, true, 1), port(20, 1, true, 0)},
       {{20, {"FL"}}, {21, {"FR"}}}},
      {"a single port to both", {port(20, 1, true, 0)}, {{20, {"FL", "FR"}}}},
      {"four ports alternate",
       {port(20, 1, true, 0), port(21, 1, true, 1), port(22, 1, true, 2), port(23, 1, true, 3)},
       {{20, {"FL"}}, {21, {"FR"}}, {22, {"FL"}}, {23, {"FR"}}}},
      {"named channels keep their own sides",
       {port(20, 1, true, 0, "FC"), port(21, 1, true, 1, "SR")},
       {{20, {"FL", "FR"}}, {21, {"FR"}}}},
      {"MIDI ports are left out",
       {port(20, 1, true, 0, "", "8 bit raw midi"), port(21, 1, true, 1), port(22, 1, true, 2)},
       {{21, {"FL"}}, {22, {"FR"}}}},
  };
  for (const auto& c : cases) {
    std::vector<const PwPort*> outputs;
    for (const auto& p : c.ports) outputs.push_back(&p);
    Pairing got;
    // The pairs hold port pointers, so they are turned into ids to be compared with the table.
    for (const auto& [p, channels] : stereoTargetsOfPorts(outputs)) got.emplace_back(p->id, channels);
    EXPECT_EQ(got, c.pairing) << c.what;
  }
}

// A link holds its id, then the output node and port, then the input node and port. For node 10
// and sink 40, link 2 stays because it feeds the sink, link 3 because it starts at node 50, and
// link 5 because its target is another tap. Links 1 and 4 remain to be cut.
TEST(PipewirePortRouting, LinksToCutAreThoseToAnyNodeButTheSink) {
  PwMirror graph;
  graph.links[1] = PwLink{1, 10, 11, 30, 31};  // to the speakers
  graph.links[2] = PwLink{2, 10, 12, 40, 41};  // to the tap's sink
  graph.links[3] = PwLink{3, 50, 51, 30, 32};  // another node's
  graph.links[4] = PwLink{4, 10, 12, 60, 61};  // to another application
  graph.links[5] = PwLink{5, 10, 12, 70, 71};  // to another capture's tap
  // Of the link targets only node 70 is in the mirror, where its class and description tell it as
  // a tap's sink. Nodes 30 and 60 are unknown there, and links to them are still cut.
  graph.nodes[70] = node(70, {{"media.class", "Audio/Sink"}, {"node.description", "CorvanellePRO-Tap-1a2b3c4d"}});
  const auto links = linksTowardsOthers(graph, 10, 40);
  std::vector<std::uint32_t> ids;
  for (const auto& link : links) ids.push_back(link.id);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 4}));
}

}  // namespace
