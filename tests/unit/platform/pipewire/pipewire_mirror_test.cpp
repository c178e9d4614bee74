// The rules that turn a mirrored PipeWire graph into devices and process objects, JACK
// applications' nodes among the output streams of their process.

#include "platform/pipewire/pipewire_mirror.h"

#include <gtest/gtest.h>

#include "unit/platform/pipewire/mirror_builders.h"

namespace {

// A client as the registry leaves it: the process it stands for told (client_identity.h),
// absent for the sound system's own.
PwClient client(std::uint32_t id, PwProps props, std::optional<ClientProcess> process) {
  PwClient c;
  c.id = id;
  c.props = std::move(props);
  c.process = process;
  return c;
}
// The common case, a pid in the program's own view. A plain number picks this overload; nullopt or
// a ClientProcess picks the one above.
PwClient client(std::uint32_t id, PwProps props, std::int32_t pid) {
  return client(id, std::move(props), ClientProcess{pid, true});
}

TEST(PipewireProcessObjects, OnePerProcessInOrderWithItsAppIdAndOutputState) {
  PwMirror graph;
  // Carries pids in its properties but has no process, so it must yield no object.
  graph.clients[30] = client(30, {{"pipewire.sec.pid", "900"}, {"application.process.id", "900"}}, std::nullopt);
  graph.clients[40] = client(40, {{"pipewire.sec.pid", "200"}, {"application.id", "org.example.Player"}}, 200);
  // A second client of process 200, which must merge with client 40 into one object. The display
  // name and the binary come from this client alone.
  graph.clients[41] = client(41,
                             {{"pipewire.sec.pid", "200"},
                              {"pipewire.access.portal.app_id", "org.example.Flat"},
                              {"application.name", "Flat Player"},
                              {"application.process.binary", "flat-player"}},
                             200);
  graph.clients[50] = client(50, {{"pipewire.sec.pid", "100"}}, 100);
  // Outside the program's sandbox: a pid of the server's view.
  graph.clients[60] =
      client(60, {{"pipewire.sec.pid", "900"}, {"application.process.id", "300"}}, ClientProcess{300, false});
  // 100: its stream names the app; paused. 300 (through the PulseAudio server): running.
  graph.nodes[70] =
      node(70, {{"client.id", "50"}, {"media.class", "Stream/Output/Audio"}, {"application.id", "org.example.Radio"}});
  // Reaches process 300 through client 60. The object takes its pid from the told process and not
  // from pipewire.sec.pid, which says 900.
  graph.nodes[71] = node(71, {{"client.id", "60"}, {"media.class", "Stream/Output/Audio"}}, true);
  // A running recording is not output.
  graph.nodes[72] = node(72, {{"client.id", "40"}, {"media.class", "Stream/Input/Audio"}}, true);

  // The order is that of each process's first client, 40, 50 and 60, and not that of the pids. 200
  // stays inactive because its only running node records.
  std::vector<ProcessObject> expected = {
      {200, "org.example.Flat", false, "Flat Player", "flat-player"},  // the portal's word beats the claim
      {100, "org.example.Radio", false},
      {300, "", true},
  };
  expected[2].inOwnView = false;
  EXPECT_EQ(processObjects(graph), expected);
}

// There is no media.class, so a node with these properties can be judged only by its API, media
// type and ports. The client id matches client 5 of the activity test below.
const PwProps kJackProps{{"client.api", "jack"}, {"media.type", "Audio"}, {"client.id", "5"}};

// The ports must name node 10, the id that the test gives to the node, or they would not count as
// its own.
struct NodeCase {
  const char* what;
  PwProps props;
  std::vector<PwPort> ports;
  bool playback;
};

// For a JACK node one audio output port is enough, whatever inputs it has, and a MIDI port does
// not count. A node with a media class is judged by the class: the stream passes without ports,
// and the sink fails despite an output port.
TEST(PipewireJackNodes, CountAsOutputWhenTheyHaveAudioOutputPorts) {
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
    // A new graph for each case keeps the ports of one case from counting in the next.
    PwMirror graph;
    graph.nodes[10] = node(10, c.props);
    for (const auto& p : c.ports) graph.ports[p.id] = p;
    EXPECT_EQ(isPlaybackNode(graph, graph.nodes[10]), c.playback) << c.what;
  }
}

TEST(PipewireJackNodes, RunningJackOutputMakesTheProcessActive) {
  PwMirror graph;
  graph.clients[5] = client(5, {{"pipewire.sec.pid", "4242"}}, 4242);
  graph.nodes[10] = node(10, kJackProps);
  graph.nodes[10].running = true;
  graph.ports[11] = port(11, 10, true, 0);
  EXPECT_EQ(processObjects(graph), (std::vector<ProcessObject>{{4242, "", true}}));
  // The node keeps its running flag, so losing the ports alone turns the output state off. The
  // process object stays, because its client is still there.
  graph.ports.clear();  // a JACK node with no output is no player
  EXPECT_EQ(processObjects(graph), (std::vector<ProcessObject>{{4242, "", false}}));
}

TEST(PipewireDeviceFormat, ChannelsAndRateComeFromTheFirstSourceThatTells) {
  PwMirror graph;
  // The initializers are id, node, output, monitor and channel. These ports are present for all
  // the channel checks below, so a rule that asked them too early would answer 2.
  graph.ports[90] = PwPort{90, 9, true, false, "FL"};
  graph.ports[91] = PwPort{91, 9, true, false, "FR"};
  graph.ports[92] = PwPort{92, 9, true, true, "FL"};    // a monitor port
  graph.ports[93] = PwPort{93, 9, false, false, "FL"};  // an input port
  const PwProps source = {{"media.class", "Audio/Source"}};

  // The three sources disagree, with 4 negotiated, 6 offered and 8 in the property, so the result
  // shows which one was used. The checks that follow take the sources away one after another.
  PwNode negotiated = node(9, source);
  negotiated.formatChannels = 4;
  negotiated.offeredChannels = 6;
  negotiated.props["audio.channels"] = "8";
  EXPECT_EQ(captureChannels(graph, negotiated), 4u);
  PwNode offered = node(9, source);
  offered.offeredChannels = 6;
  EXPECT_EQ(captureChannels(graph, offered), 6u);
  EXPECT_EQ(captureChannels(graph, node(9, {{"media.class", "Audio/Source"}, {"audio.channels", "3"}})), 3u);
  // Without a channel count the listed positions are counted: FL, FR and FC make 3. A duplex
  // device captures as a source does.
  EXPECT_EQ(captureChannels(graph, node(9, {{"media.class", "Audio/Duplex"}, {"audio.position", "[ FL FR FC ]"}})), 3u);
  EXPECT_EQ(captureChannels(graph, node(9, source)), 2u) << "its output ports, monitors left out";
  PwNode sink = node(9, {{"media.class", "Audio/Sink"}});
  // A negotiated format alone must not make a sink a capture device: being the default source is
  // asked first.
  sink.formatChannels = 2;
  EXPECT_EQ(captureChannels(graph, sink), 0u) << "a sink captures nothing";

  // The negotiated rate of 96000 beats the 44100 of the property. A node that has neither takes
  // the graph's rate.
  PwNode running = node(9, {{"audio.rate", "44100"}});
  running.formatRate = 96000;
  EXPECT_EQ(nominalRate(graph, running), 96000.0);
  EXPECT_EQ(nominalRate(graph, node(9, {{"audio.rate", "44100"}})), 44100.0);
  EXPECT_EQ(nominalRate(graph, node(9, {})), 48000.0) << "nothing known: 48000";
  // From here each rate set outranks the one before: the server's clock, the clock of the
  // settings, then the forced rate. The earlier values stay set, so the results show the ranking.
  graph.serverClockRate = 44100;
  EXPECT_EQ(nominalRate(graph, node(9, {})), 44100.0);
  graph.settingsClockRate = 96000;
  EXPECT_EQ(graphRate(graph), 96000u);
  graph.settingsForcedRate = 192000;
  EXPECT_EQ(graphRate(graph), 192000u);
}

TEST(PipewireDevices, NamesAndTheDefaultSource) {
  // The description comes first, then the nick, then the node name; each check drops the one that
  // won before.
  EXPECT_EQ(deviceName(node(1, {{"node.name", "n"}, {"node.nick", "k"}, {"node.description", "d"}})), "d");
  EXPECT_EQ(deviceName(node(1, {{"node.name", "n"}, {"node.nick", "k"}})), "k");
  EXPECT_EQ(deviceName(node(1, {{"node.name", "n"}})), "n");

  PwMirror graph;
  // Has the same name as the source and a lower id, so a search by name alone would find this
  // stream first.
  graph.nodes[5] = node(5, {{"media.class", "Stream/Input/Audio"}, {"node.name", "mic"}});
  graph.nodes[6] = node(6, {{"media.class", "Audio/Source"}, {"node.name", "mic"}});
  graph.nodes[7] = node(7, {{"media.class", "Audio/Sink"}, {"node.name", "out"}});
  graph.nodes[8] = node(8, {{"media.class", "Video/Source"}, {"node.name", "cam"}});
  EXPECT_EQ(deviceNodeIds(graph), (std::vector<std::uint32_t>{6, 7}));
  // No default name is set yet, and 0 stands for no node.
  EXPECT_EQ(defaultSourceNode(graph), 0u);
  graph.defaultSourceName = metadataNodeName(R"({ "name": "mic" })");
  EXPECT_EQ(defaultSourceNode(graph), 6u) << "a stream of the same name is no device";
  EXPECT_EQ(inputDeviceUid(graph, graph.nodes[6]), "mic");
  EXPECT_EQ(captureChannels(graph, graph.nodes[7]), 0u) << "a sink that is not the default source";

  // The desktop's default input may be a sink's monitor: the sink then captures its monitor,
  // named as the PulseAudio-protocol server names that monitor.
  graph.nodes[7].props["node.description"] = "Speakers";
  // A sink's monitors are output ports with the monitor flag. 70 and 71 count towards the 2
  // channels below, while 72 is the sink's playback input and does not.
  graph.ports[70] = PwPort{70, 7, true, true, "FL"};
  graph.ports[71] = PwPort{71, 7, true, true, "FR"};
  graph.ports[72] = PwPort{72, 7, false, false, "FL"};
  graph.defaultSourceName = "out";
  EXPECT_EQ(defaultSourceNode(graph), 7u);
  EXPECT_TRUE(isDefaultMonitor(graph, graph.nodes[7]));
  EXPECT_EQ(captureChannels(graph, graph.nodes[7]), 2u) << "its monitor ports";
  EXPECT_EQ(inputDeviceUid(graph, graph.nodes[7]), "out.monitor");
  EXPECT_EQ(inputDeviceName(graph, graph.nodes[7]), "Monitor of Speakers");

  // Positions may come in brackets with blanks or separated by commas, and the order is kept.
  EXPECT_EQ(channelPositions("[ FL FR RL RR ]"), (std::vector<std::string>{"FL", "FR", "RL", "RR"}));
  EXPECT_EQ(channelPositions("FL,FR"), (std::vector<std::string>{"FL", "FR"}));
  EXPECT_EQ(channelPositions(""), std::vector<std::string>{});

  EXPECT_EQ(metadataNodeName(R"({"name":"a \"quoted\" name"})"), "a \"quoted\" name");
  // Only a name at the top level counts: the nested "x" comes first in the text and must be passed
  // over.
  EXPECT_EQ(metadataNodeName(R"({"other":{"name":"x"},"name":"y"})"), "y");
  EXPECT_EQ(metadataNodeName(R"({"other":"x"})"), "");
  EXPECT_EQ(metadataNodeName("not json"), "");
}

// The playback side of a filter whose capture side is a sink replays what applications play
// into it; a loopback from a microphone, or a stream of the same group as no sink, is no
// replay.
TEST(PipewireFilters, APlaybackTiedToASinkByItsLinkGroupIsAReplay) {
  // Group loopback-9-1 joins a sink with a playback stream, so node 2 is a replay. In loopback-9-2
  // the capture side is an input stream, so node 4 is not.
  PwMirror graph;
  graph.nodes[1] = node(1, {{"media.class", "Audio/Sink"}, {"node.link-group", "loopback-9-1"}});
  graph.nodes[2] = node(2, {{"media.class", "Stream/Output/Audio"}, {"node.link-group", "loopback-9-1"}});
  graph.nodes[3] = node(3, {{"media.class", "Stream/Input/Audio"}, {"node.link-group", "loopback-9-2"}});
  graph.nodes[4] = node(4, {{"media.class", "Stream/Output/Audio"}, {"node.link-group", "loopback-9-2"}});
  graph.nodes[5] = node(5, {{"media.class", "Stream/Output/Audio"}});
  // This sink has no link group, and neither has stream 5. Two missing groups must not count as
  // the same group, or every plain application stream would be taken for a replay.
  graph.nodes[6] = node(6, {{"media.class", "Audio/Sink"}});
  // The groups are collected once from the whole graph, and the nodes are then checked against
  // that result.
  const auto groups = filterSinkGroups(graph);
  EXPECT_TRUE(isFilterReplay(graph.nodes[2], groups));
  EXPECT_FALSE(isFilterReplay(graph.nodes[1], groups)) << "the sink itself";
  EXPECT_FALSE(isFilterReplay(graph.nodes[4], groups)) << "a microphone's loopback";
  EXPECT_FALSE(isFilterReplay(graph.nodes[5], groups)) << "an application's stream";
}

}  // namespace
