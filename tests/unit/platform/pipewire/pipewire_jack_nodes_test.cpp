// JACK applications' nodes: output streams of their process, paired with the sink's sides by
// the order of their ports.

#include "platform/pipewire/pipewire_jack_nodes.h"

#include <gtest/gtest.h>

namespace {

PwNode node(std::uint32_t id, PwProps props) {
  PwNode n;
  n.id = id;
  n.props = std::move(props);
  return n;
}

PwPort port(std::uint32_t id, std::uint32_t nodeId, bool output, std::uint32_t index, std::string channel = "",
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

const PwProps kJackProps{{"client.api", "jack"}, {"media.type", "Audio"}, {"client.id", "5"}};

struct NodeCase {
  const char* what;
  PwProps props;
  std::vector<PwPort> ports;
  bool playback;
};

TEST(JackNodes, CountAsOutputWhenTheyHaveAudioOutputPorts) {
  // Where a media.class is present it decides alone: the output stream counts without any port,
  // and the sink doesn't count despite an output port. A JACK node counts once it has at least one
  // audio output; inputs beside it do no harm, and a MIDI output isn't enough.
  const NodeCase cases[] = {
      {"a JACK player", kJackProps, {port(11, 10, true, 0), port(12, 10, true, 1)}, true},
      {"a JACK recorder: inputs only", kJackProps, {port(11, 10, false, 0)}, false},
      {"a JACK MIDI source", kJackProps, {port(11, 10, true, 0, "", "8 bit raw midi")}, false},
      {"a JACK effect: inputs and outputs", kJackProps, {port(11, 10, false, 0), port(12, 10, true, 0)}, true},
      {"a JACK node without ports yet", kJackProps, {}, false},
      {"an ordinary output stream", {{"media.class", "Stream/Output/Audio"}}, {}, true},
      {"a sink is no playback node",
       {{"media.class", "Audio/Sink"}, {"media.type", "Audio"}},
       {port(11, 10, true, 0)},
       false},
      {"a video node without a class", {{"media.type", "Video"}}, {port(11, 10, true, 0, "", "")}, false},
  };
  for (const auto& c : cases) {
    PwGraphMirror graph;
    // The key must equal the node id that the ports carry, since that id is what ties them to the
    // node.
    graph.nodes[10] = node(10, c.props);
    for (const auto& p : c.ports) graph.ports[p.id] = p;
    EXPECT_EQ(isPlaybackNode(graph, graph.nodes[10]), c.playback) << c.what;
  }
}

TEST(JackNodes, RunningJackOutputMakesTheProcessActive) {
  PwGraphMirror graph;
  PwClient client;
  client.id = 5;
  // The pid isn't on the node: it is reached through the node's client.id "5", then client 5, then
  // this property, which gives 4242.
  client.props = {{"pipewire.sec.pid", "4242"}};
  graph.clients[5] = client;
  graph.nodes[10] = node(10, kJackProps);
  graph.nodes[10].running = true;
  graph.ports[11] = port(11, 10, true, 0);
  EXPECT_EQ(processObjects(graph), (std::vector<ProcessObject>{{4242, "", true}}));
  // The process stays listed and only its active flag drops, although the node is still marked as
  // running.
  graph.ports.clear();  // a JACK node with no output is no player
  EXPECT_EQ(processObjects(graph), (std::vector<ProcessObject>{{4242, "", false}}));
}

using Pairing = std::vector<std::pair<std::uint32_t, std::vector<std::string_view>>>;

struct PairCase {
  const char* what;
  std::vector<PwPort> ports;
  Pairing pairing;
};

TEST(JackNodes, PortsWithoutAChannelArePairedByTheirOrder) {
  // The port index sets the order, not the id or the place in the list: the first row lists port
  // 21 first, yet port 20 with index 0 goes left. Sides alternate over the audio ports that
  // remain, so after a MIDI port at index 0 the port at index 1 is the first and goes left. A lone
  // port or a centre channel feeds both sides.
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
    // Pointers into the row's own vector, which isn't changed while they are in use.
    for (const auto& p : c.ports) outputs.push_back(&p);
    Pairing got;
    for (const auto& [p, channels] : stereoTargetsOfPorts(outputs)) got.emplace_back(p->id, channels);
    EXPECT_EQ(got, c.pairing) << c.what;
  }
}

TEST(JackNodes, LinksToCutAreThoseToAnyNodeButTheSink) {
  PwGraphMirror graph;
  // The numbers are the link's id, the output node and port, then the input node and port.
  graph.links[1] = PwLink{1, 10, 11, 30, 31};  // to the speakers
  graph.links[2] = PwLink{2, 10, 12, 40, 41};  // to the tap's sink
  graph.links[3] = PwLink{3, 50, 51, 30, 32};  // another node's
  graph.links[4] = PwLink{4, 10, 12, 60, 61};  // to another application
  graph.links[5] = PwLink{5, 10, 12, 70, 71};  // to another capture's tap
  // Link 5 is spared because of what its target is: a sink whose description marks it as a tap.
  // Nodes 30 and 60 have no entry in the graph, and links to them are still returned.
  graph.nodes[70] = node(70, {{"media.class", "Audio/Sink"}, {"node.description", "CorvanellePRO-Tap-1a2b3c4d"}});
  // Node 10 is the source and 40 its own tap's sink. Link 2 stays because it ends there, and link
  // 3 because it starts at node 50, which leaves 1 and 4.
  const auto links = linksTowardsOthers(graph, 10, 40);
  std::vector<std::uint32_t> ids;
  for (const auto& link : links) ids.push_back(link.id);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 4}));
}

}  // namespace
