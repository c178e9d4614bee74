#pragma once
// A copy of what a PulseAudio server holds that the audio service answers from, as plain
// values, and the rules that turn it into devices, process objects and tap routes. Nothing
// here talks to the server.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/client_identity.h"
#include "platform/process_list.h"
#include "platform/taps.h"

using PaProps = std::map<std::string, std::string, std::less<>>;

constexpr std::uint32_t kPaNoIndex = 0xFFFFFFFFu;  // PA_INVALID_INDEX

struct PaClient {
  std::uint32_t index = 0;
  PaProps props;
};

struct PaSink {
  std::uint32_t index = 0;
  std::string name;
  std::string description;
  bool suspended = false;
  std::uint32_t ownerModule = kPaNoIndex;
  PaProps props;
  std::uint32_t rate = 0;
};

struct PaSource {
  std::uint32_t index = 0;
  std::string name;
  std::string description;
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
  std::uint32_t monitorOfSink = kPaNoIndex;  // the sink it monitors, kPaNoIndex for a device
};

struct PaSinkInput {
  std::uint32_t index = 0;
  std::uint32_t client = kPaNoIndex;  // kPaNoIndex: the server's own (a module's)
  std::uint32_t sink = kPaNoIndex;
  std::uint32_t ownerModule = kPaNoIndex;
  bool corked = false;
  PaProps props;
  std::uint64_t sinkLatencyUsec = 0;  // what its sink has rendered of it and not yet played
};

struct PaSourceOutput {
  std::uint32_t index = 0;
  std::uint32_t client = kPaNoIndex;
  PaProps props;
};

struct PaModule {
  std::uint32_t index = 0;
  std::string name;
  std::string argument;
};

struct PaMirror {
  std::string serverName;
  std::string defaultSourceName;
  std::string defaultSinkName;
  std::uint32_t rate = 0;  // the server's default sample rate
  std::map<std::uint32_t, PaClient> clients;
  std::map<std::uint32_t, PaSink> sinks;
  std::map<std::uint32_t, PaSource> sources;
  std::map<std::uint32_t, PaSinkInput> sinkInputs;
  std::map<std::uint32_t, PaSourceOutput> sourceOutputs;
  std::map<std::uint32_t, PaModule> modules;
};

std::string_view paPropText(const PaProps& props, std::string_view key);

// A pipewire-pulse server names itself "PulseAudio (on PipeWire 0.3.65)".
bool isPipewirePulseServer(std::string_view serverName);

// Sources that are not the monitor of a sink, in index order.
std::vector<std::uint32_t> inputSourceIndexes(const PaMirror& mirror);
// A source is an input device unless it is a sink's monitor, which it is only while it is the
// default source (the desktop's default input, as a user may choose a monitor).
bool isInputSource(const PaMirror& mirror, const PaSource& source);
// The default source when it is an input device; absent otherwise.
std::optional<std::uint32_t> defaultInputSource(const PaMirror& mirror);
// The rate assumed when the server names none: PulseAudio's own default.
constexpr std::uint32_t kPaDefaultRate = 48000;
// The server's default rate, else kPaDefaultRate.
std::uint32_t serverRate(const PaMirror& mirror);

// Who a client is: the process it stands for (client_identity.h decides); absent for the
// server's own clients and for claims not believed.
using PaPidOfClient = std::function<std::optional<ClientProcess>(const PaClient&)>;

// One entry per process with a client (leaving out the client ownClient, this program's
// own), in client order. The app id claimed is the application.id of a client, else of one
// of its streams; the name and binary are its first client's that declares them. Running output: a sink input that is
// not corked, on a sink that is not suspended.
std::vector<ProcessObject> paProcessObjects(const PaMirror& mirror, std::uint32_t ownClient,
                                            const PaPidOfClient& pidOf);
// The process a sink input belongs to; absent for the server's own inputs (a loopback's)
// and for clients without a believable pid.
std::optional<std::int32_t> sinkInputProcess(const PaMirror& mirror, const PaSinkInput& input,
                                             const PaPidOfClient& pidOf);

// ---- taps ------------------------------------------------------------------------------

// The name under which the server's stream memory (module-stream-restore) keeps the program's
// own streams, which every one of them carries as module-stream-restore.id: one known entry,
// which the program deletes when its streams are gone, and its guardian after a kill.
std::string ownStreamMemoryName();

// A tap sink's name: the first of prefix + 1, 2, ... that no sink of the server has and that
// is not one of those refused. The server's device memory (module-device-restore) keeps an
// entry for every sink name it has seen, so the names are few and used again, not one per run.
std::string freeTapSinkName(const PaMirror& mirror, std::string_view prefix, const std::vector<std::string>& refused);

// The property a tap sink carries to name the run that owns it: "<pid>:<start time>".
inline constexpr std::string_view kTapOwnerProperty = "corvanelle.tap.owner";

// Which sink inputs a tap takes, by the rule of every tap (taps.h): a sink input of a client
// is an application's, one of no client is the server's own (its modules'). Never those
// already in any tap sink (tapSinks).
bool tapTakesSinkInput(const TapSelection& selection, std::optional<std::int32_t> inputProcess,
                       const PaSinkInput& input, const std::vector<std::uint32_t>& tapSinks);

// A module argument value quoted for PulseAudio's parser: 'it''s' style is not supported,
// so single quotes delimit and any single quote is dropped.
std::string moduleArgumentValue(std::string_view value);
// The arguments of module-null-sink for a tap sink.
std::string tapSinkArguments(std::string_view sinkName, std::string_view description, std::uint32_t rate,
                             std::string_view owner);
// The arguments of module-loopback that plays a tap sink's monitor into a sink.
std::string loopbackArguments(std::string_view tapSinkName, std::string_view toSink, std::uint32_t latencyMs);

// Whether the server lets this client move streams, as it answered a move of a stream of our
// own to where it already was. pipewire-pulse refuses a sandboxed client (Flatpak) every
// move: the session manager grants such clients no write access to the graph's metadata.
enum class PaStreamMoves { allowed, refused, unknown };
// How a tap hears its processes: their sink inputs moved into the tap sink (muted); each
// recorded where it plays, by a record stream on its monitor, where that misses nothing of it
// (monitorHearsAllOf), and otherwise moved into a return sink looped back to where it played;
// all of them recorded on their monitors, summed; or not at all (a muted tap needs moves).
enum class PaTapRoute { moveStreams, monitorOrMove, recordMonitors, refuse };
// Moves wherever the server did not refuse them: an unknown answer keeps the routes that
// work on every server that allows them.
PaTapRoute chooseTapRoute(bool muted, PaStreamMoves moves);

// A new record stream on a sink input's monitor hears it from what its sink renders next: it
// misses what the sink rendered before and has not played yet. The monitor hears all of the
// input when that is at most this much.
constexpr std::uint64_t kMonitorMissUsec = 25000;
// Whether the input's monitor hears all of it from now: its sink holds little enough rendered
// ahead, and runs at the tap's rate (the server would resample the monitor, the program's own
// converter being the better one).
bool monitorHearsAllOf(const PaMirror& mirror, const PaSinkInput& input, std::uint32_t rate);

// The modules a sweep unloads: the tap sinks (module-null-sink with our sink-name prefix)
// whose owner is no longer alive, and every loopback that reads such a sink's monitor or
// plays into it; loopbacks first, then the sinks.
std::vector<std::uint32_t> modulesToSweep(const PaMirror& mirror, std::string_view tapSinkPrefix,
                                          const std::function<bool(std::string_view owner)>& ownerAlive);

// The value of key=... in a module argument ("" when absent), quotes removed.
std::string moduleArgument(std::string_view argument, std::string_view key);
