// The rules that turn a mirrored PipeWire graph into devices and process objects.

#include "platform/pipewire/pipewire_mirror.h"

#include <gtest/gtest.h>

namespace {

PwClient client(std::uint32_t id, PwProps props, bool bySoundServer = false) {
  PwClient c;
  c.id = id;
  c.props = std::move(props);
  c.connectedBySoundServer = bySoundServer;
  return c;
}

PwNode node(std::uint32_t id, PwProps props, bool running = false) {
  PwNode n;
  n.id = id;
  n.props = std::move(props);
  n.running = running;
  return n;
}

struct ClientCase {
  const char* what;
  PwClient client;
  std::optional<std::int32_t> pid;
};

TEST(PipewireClientProcess, TrustsTheKernelsPidExceptForTheSoundServersOwnConnections) {
  const ClientCase cases[] = {
      {"native client: the kernel's pid, whatever it claims",
       client(1, {{"pipewire.sec.pid", "4242"}, {"application.process.id", "7"}}), 4242},
      {"PulseAudio-protocol client: the application it names",
       client(2, {{"pipewire.sec.pid", "900"}, {"application.process.id", "4343"}}, true), 4343},
      {"the sound server's own connection",
       client(3, {{"pipewire.sec.pid", "900"}, {"application.process.id", "900"}}, true), std::nullopt},
      {"the session manager, which names no other process", client(4, {{"pipewire.sec.pid", "901"}}, true),
       std::nullopt},
      {"no kernel pid (another transport): the claim", client(5, {{"application.process.id", "55"}}), 55},
      {"nothing usable", client(6, {{"pipewire.sec.pid", "0"}, {"application.process.id", "x"}}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(clientProcess(c.client), c.pid) << c.what;
}

TEST(PipewireClientProcess, WhatProcTellsOutranksWhatTheClientDeclares) {
  auto helper = client(1, {{"pipewire.sec.pid", "4242"}});
  EXPECT_EQ(declaredProcess(helper), (DeclaredProcess{4242, false}));
  helper.identifiedProcess = 4000;  // the helper's application root
  EXPECT_EQ(clientProcess(helper), 4000);
  auto claimant = client(2, {{"pipewire.sec.pid", "900"}, {"application.process.id", "77"}}, true);
  EXPECT_EQ(declaredProcess(claimant), (DeclaredProcess{77, true}));
  claimant.identifiedProcess = -1;  // a claim not believed: no process
  EXPECT_EQ(clientProcess(claimant), std::nullopt);
}

TEST(PipewireProcessObjects, OnePerProcessInOrderWithItsAppIdAndOutputState) {
  PwGraphMirror graph;
  graph.clients[30] = client(30, {{"pipewire.sec.pid", "900"}, {"application.process.id", "900"}}, true);
  graph.clients[40] = client(40, {{"pipewire.sec.pid", "200"}, {"application.id", "org.example.Player"}});
  graph.clients[41] = client(41, {{"pipewire.sec.pid", "200"}, {"pipewire.access.portal.app_id", "org.example.Flat"}});
  graph.clients[50] = client(50, {{"pipewire.sec.pid", "100"}});
  graph.clients[60] = client(60, {{"pipewire.sec.pid", "900"}, {"application.process.id", "300"}}, true);
  // 100: its stream names the app; paused. 300 (through the PulseAudio server): running.
  graph.nodes[70] =
      node(70, {{"client.id", "50"}, {"media.class", "Stream/Output/Audio"}, {"application.id", "org.example.Radio"}});
  graph.nodes[71] = node(71, {{"client.id", "60"}, {"media.class", "Stream/Output/Audio"}}, true);
  // A running recording is not output.
  graph.nodes[72] = node(72, {{"client.id", "40"}, {"media.class", "Stream/Input/Audio"}}, true);

  const std::vector<ProcessObject> expected = {
      {200, "org.example.Flat", false},  // the portal's word beats the client's claim
      {100, "org.example.Radio", false},
      {300, "", true},
  };
  EXPECT_EQ(processObjects(graph), expected);
}

struct ChannelCase {
  const char* channel;
  std::vector<std::string_view> targets;
};

TEST(PipewireTapChannels, PairEveryOutputChannelWithTheSinksSides) {
  const ChannelCase cases[] = {
      {"FL", {"FL"}},   {"RL", {"FL"}},         {"SL", {"FL"}},        {"FR", {"FR"}},        {"RR", {"FR"}},
      {"SR", {"FR"}},   {"MONO", {"FL", "FR"}}, {"FC", {"FL", "FR"}},  {"LFE", {"FL", "FR"}}, {"AUX0", {"FL"}},
      {"AUX7", {"FR"}}, {"", {"FL", "FR"}},     {"UNK", {"FL", "FR"}},
  };
  for (const auto& c : cases) EXPECT_EQ(stereoTargetsFor(c.channel), c.targets) << c.channel;
}

struct PairCase {
  const char* what;
  std::vector<std::string> outputs;  // channel names of the output ports, ids 10, 11, ...
  std::vector<std::string> inputs;   // of the input ports, ids 20, 21, ...
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
};

TEST(PipewireLinkPairs, CarryEveryChannelIntoTheInputsByNameThenByOrder) {
  const PairCase cases[] = {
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
    std::vector<const PwPort*> outputs, inputs;
    for (const PwPort& port : ports) (port.isOutput ? outputs : inputs).push_back(&port);
    EXPECT_EQ(channelPairs(outputs, inputs), c.pairs) << c.what;
  }
}

TEST(PipewireDeviceFormat, ChannelsAndRateComeFromTheFirstSourceThatTells) {
  PwGraphMirror graph;
  graph.ports[90] = PwPort{90, 9, true, false, "FL"};
  graph.ports[91] = PwPort{91, 9, true, false, "FR"};
  graph.ports[92] = PwPort{92, 9, true, true, "FL"};    // a monitor port
  graph.ports[93] = PwPort{93, 9, false, false, "FL"};  // an input port
  const PwProps source = {{"media.class", "Audio/Source"}};

  PwNode negotiated = node(9, source);
  negotiated.formatChannels = 4;
  negotiated.offeredChannels = 6;
  negotiated.props["audio.channels"] = "8";
  EXPECT_EQ(captureChannels(graph, negotiated), 4u);
  PwNode offered = node(9, source);
  offered.offeredChannels = 6;
  EXPECT_EQ(captureChannels(graph, offered), 6u);
  EXPECT_EQ(captureChannels(graph, node(9, {{"media.class", "Audio/Source"}, {"audio.channels", "3"}})), 3u);
  EXPECT_EQ(captureChannels(graph, node(9, {{"media.class", "Audio/Duplex"}, {"audio.position", "[ FL FR FC ]"}})), 3u);
  EXPECT_EQ(captureChannels(graph, node(9, source)), 2u) << "its output ports, monitors left out";
  PwNode sink = node(9, {{"media.class", "Audio/Sink"}});
  sink.formatChannels = 2;
  EXPECT_EQ(captureChannels(graph, sink), 0u) << "a sink captures nothing";

  PwNode running = node(9, {{"audio.rate", "44100"}});
  running.formatRate = 96000;
  EXPECT_EQ(nominalRate(graph, running), 96000.0);
  EXPECT_EQ(nominalRate(graph, node(9, {{"audio.rate", "44100"}})), 44100.0);
  EXPECT_EQ(nominalRate(graph, node(9, {})), 48000.0) << "nothing known: 48000";
  graph.serverClockRate = 44100;
  EXPECT_EQ(nominalRate(graph, node(9, {})), 44100.0);
  graph.settingsClockRate = 96000;
  EXPECT_EQ(graphRate(graph), 96000u);
  graph.settingsForcedRate = 192000;
  EXPECT_EQ(graphRate(graph), 192000u);
}

TEST(PipewireDevices, NamesAndTheDefaultSource) {
  EXPECT_EQ(deviceName(node(1, {{"node.name", "n"}, {"node.nick", "k"}, {"node.description", "d"}})), "d");
  EXPECT_EQ(deviceName(node(1, {{"node.name", "n"}, {"node.nick", "k"}})), "k");
  EXPECT_EQ(deviceName(node(1, {{"node.name", "n"}})), "n");

  PwGraphMirror graph;
  graph.nodes[5] = node(5, {{"media.class", "Stream/Input/Audio"}, {"node.name", "mic"}});
  graph.nodes[6] = node(6, {{"media.class", "Audio/Source"}, {"node.name", "mic"}});
  graph.nodes[7] = node(7, {{"media.class", "Audio/Sink"}, {"node.name", "out"}});
  graph.nodes[8] = node(8, {{"media.class", "Video/Source"}, {"node.name", "cam"}});
  EXPECT_EQ(deviceNodeIds(graph), (std::vector<std::uint32_t>{6, 7}));
  EXPECT_EQ(defaultSourceNode(graph), 0u);
  graph.defaultSourceName = metadataNodeName(R"({ "name": "mic" })");
  EXPECT_EQ(defaultSourceNode(graph), 6u) << "a stream of the same name is no device";
  EXPECT_EQ(inputDeviceUid(graph, graph.nodes[6]), "mic");
  EXPECT_EQ(captureChannels(graph, graph.nodes[7]), 0u) << "a sink that is not the default source";

  // The desktop's default input may be a sink's monitor: the sink then captures its monitor,
  // named as the PulseAudio-protocol server names that monitor.
  graph.nodes[7].props["node.description"] = "Speakers";
  graph.ports[70] = PwPort{70, 7, true, true, "FL"};
  graph.ports[71] = PwPort{71, 7, true, true, "FR"};
  graph.ports[72] = PwPort{72, 7, false, false, "FL"};
  graph.defaultSourceName = "out";
  EXPECT_EQ(defaultSourceNode(graph), 7u);
  EXPECT_TRUE(isDefaultMonitor(graph, graph.nodes[7]));
  EXPECT_EQ(captureChannels(graph, graph.nodes[7]), 2u) << "its monitor ports";
  EXPECT_EQ(inputDeviceUid(graph, graph.nodes[7]), "out.monitor");
  EXPECT_EQ(inputDeviceName(graph, graph.nodes[7]), "Monitor of Speakers");

  EXPECT_EQ(channelPositions("[ FL FR RL RR ]"), (std::vector<std::string>{"FL", "FR", "RL", "RR"}));
  EXPECT_EQ(channelPositions("FL,FR"), (std::vector<std::string>{"FL", "FR"}));
  EXPECT_EQ(channelPositions(""), std::vector<std::string>{});

  EXPECT_EQ(metadataNodeName(R"({"name":"a \"quoted\" name"})"), "a \"quoted\" name");
  EXPECT_EQ(metadataNodeName(R"({"other":{"name":"x"},"name":"y"})"), "y");
  EXPECT_EQ(metadataNodeName(R"({"other":"x"})"), "");
  EXPECT_EQ(metadataNodeName("not json"), "");
}

}  // namespace
