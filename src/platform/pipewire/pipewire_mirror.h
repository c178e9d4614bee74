#pragma once
// A copy of the parts of a PipeWire graph that the audio service answers from, as plain
// values, and the rules that turn them into devices and process objects. Nothing here talks
// to PipeWire; the registry (pipewire_registry.h) fills the mirror on the loop thread.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/client_identity.h"
#include "platform/process_list.h"

using PwProps = std::map<std::string, std::string, std::less<>>;

// An entry of the default metadata about one object: its type ("Spa:Id"; "" when it has none)
// and its value.
struct PwMetadataEntry {
  std::string type;
  std::string value;
  friend bool operator==(const PwMetadataEntry&, const PwMetadataEntry&) = default;
};
// A stream's target.node and target.object entries, by key.
using PwTargetEntries = std::map<std::string, PwMetadataEntry, std::less<>>;
inline constexpr std::string_view kPwStreamTargetKeys[] = {"target.node", "target.object"};

struct PwNode {
  std::uint32_t id = 0;
  PwProps props;  // the global's properties, then those of the node's info
  bool running = false;
  // From the node's negotiated format (0 when it has none, as when it is suspended) and
  // from the formats it offers (0 when they leave the count open).
  std::uint32_t formatRate = 0;
  std::uint32_t formatChannels = 0;
  std::uint32_t offeredChannels = 0;
};

struct PwClient {
  std::uint32_t id = 0;
  PwProps props;
  // The process it stands for (client_identity.h); absent for the sound system's own
  // connections and for pids this program cannot use, and until it is first identified.
  std::optional<ClientProcess> process;
  // An application's connection, its process known or not (client_identity.h).
  bool application = false;
  // Whether process and application tell its latest properties. They are read from /proc off
  // the loop (PwConnection's identifier); until then a client keeps what it was told before.
  bool identified = true;
  std::uint64_t revision = 0;  // counts the changes of its properties
};

struct PwPort {
  std::uint32_t id = 0;
  std::uint32_t nodeId = 0;
  bool isOutput = false;
  bool isMonitor = false;
  std::string channel;      // audio.channel: FL, FR, MONO, ...
  std::string format;       // format.dsp: "32 bit float mono audio", "8 bit raw midi"
  std::uint32_t index = 0;  // port.id: its place among the node's ports of its direction
};

struct PwLink {
  std::uint32_t id = 0;
  std::uint32_t outputNode = 0;
  std::uint32_t outputPort = 0;
  std::uint32_t inputNode = 0;
  std::uint32_t inputPort = 0;
};

struct PwMirror {
  std::map<std::uint32_t, PwNode> nodes;
  std::map<std::uint32_t, PwClient> clients;
  std::map<std::uint32_t, PwPort> ports;
  std::map<std::uint32_t, PwLink> links;
  bool hasDefaultMetadata = false;
  std::string defaultSourceName;  // node.name in default.audio.source
  std::string defaultSinkName;    // node.name in default.audio.sink
  // Where streams are sent: target.node and target.object of the default metadata, by node.
  std::map<std::uint32_t, PwTargetEntries> streamTargets;
  std::uint32_t settingsClockRate = 0;
  std::uint32_t settingsForcedRate = 0;
  std::uint32_t serverClockRate = 0;  // default.clock.rate of the server
};

// A property's text, "" when absent.
std::string_view propText(const PwProps& props, std::string_view key);
// A property as a whole number, absent when missing or not a number.
std::optional<std::int64_t> propNumber(const PwProps& props, std::string_view key);

// The media class of the program's own capture streams: none that a session manager takes up
// (WirePlumber makes items of Stream/*, Audio/* and Video/* nodes).
inline constexpr std::string_view kPwCaptureStreamClass = "Capture/Audio";

// Audio/Source, Audio/Source/Virtual, Audio/Duplex or Audio/Sink.
bool isDeviceClass(std::string_view mediaClass);
bool isOutputStream(const PwNode& node);
// JACK applications (through pipewire-jack) play from nodes of their own kind: no media.class,
// media.type Audio, client.api jack, and output ports without an audio.channel. Their output
// ports carry the application's audio, so such a node counts as the process's output stream.
// The session manager does not route them (the application links its ports itself), so a
// muted tap cannot move them: it cuts their other links instead.
bool isJackNode(const PwNode& node);
// A port that carries audio: format.dsp names audio (JACK MIDI ports do not), or says nothing.
bool isAudioPort(const PwPort& port);
// A JACK node with at least one audio output port.
bool isJackOutputNode(const PwMirror& graph, const PwNode& node);
// A node that plays a process's audio: an output stream, or a JACK node with audio outputs.
bool isPlaybackNode(const PwMirror& graph, const PwNode& node);

// Device nodes in the graph's order.
std::vector<std::uint32_t> deviceNodeIds(const PwMirror& graph);
// The node whose node.name the default metadata names as the default source; 0 when none.
std::uint32_t defaultSourceNode(const PwMirror& graph);

// A sink whose monitor the default metadata names as the default source (WirePlumber 0.5
// offers sinks' monitors as candidates, and a desktop's sound settings let a user choose
// one): the desktop's default input, so its monitor is an input device while it is.
bool isDefaultMonitor(const PwMirror& graph, const PwNode& node);

// node.description, else node.nick, else node.name.
std::string deviceName(const PwNode& node);
// As an input device: the node's name and uid, or for a default monitor the name and uid
// that the PulseAudio-protocol server gives that monitor ("Monitor of …", "<sink>.monitor").
std::string inputDeviceName(const PwMirror& graph, const PwNode& node);
std::string inputDeviceUid(const PwMirror& graph, const PwNode& node);
// Channels the node captures: 0 for a sink but a default monitor; else its negotiated
// format, what it offers, audio.channels, audio.position, or its output ports (a sink's
// monitor ports), the first that tells.
std::uint32_t captureChannels(const PwMirror& graph, const PwNode& node);
// The rate assumed when the graph names none: PipeWire's own default clock rate.
constexpr std::uint32_t kPwDefaultClockRate = 48000;
// The rate the graph runs at: a forced rate, the configured clock rate, the server's
// default, else kPwDefaultClockRate.
std::uint32_t graphRate(const PwMirror& graph);
// The node's negotiated rate, else audio.rate, else the graph's rate.
double nominalRate(const PwMirror& graph, const PwNode& node);

// The pid of the process a client stands for, absent when it stands for none.
std::optional<std::int32_t> clientProcess(const PwClient& client);
// The process of a node's client; 0 when it has none.
std::int32_t nodeProcess(const PwMirror& graph, const PwNode& node);
// The node is an application's: its client is an application's connection.
bool isApplicationNode(const PwMirror& graph, const PwNode& node);

// Effects chains: a filter (module-loopback, a filter chain, an equalizer's loopback) has a
// capture side that applications play into, a sink, and a playback side that plays what the
// sink got on to the outputs; node.link-group ties the two sides. The playback side is the
// filter's replay of those applications' sound, which loopback hears from their own streams.
// The link groups of the graph's filter sinks:
std::set<std::string, std::less<>> filterSinkGroups(const PwMirror& graph);
bool isFilterReplay(const PwNode& node, const std::set<std::string, std::less<>>& filterSinkGroups);

// One entry per process with a client, in the order their first clients appeared; the app id
// claimed is the portal's app id, else the application.id of a client or stream.
std::vector<ProcessObject> processObjects(const PwMirror& graph);

// The channel names of an audio.position value such as "[ FL FR ]" or "FL,FR".
std::vector<std::string> channelPositions(std::string_view position);

// A session manager runs: it keeps the default metadata, or its client is there. Taps
// need it: it moves streams and links capture streams to the sink they record.
bool hasSessionManager(const PwMirror& graph);

// The text value of a metadata entry such as {"name":"alsa_input.pci"}; "" when none.
std::string metadataNodeName(std::string_view json);
