#include "platform/pipewire/pipewire_lifecycle.h"

#include <pipewire/pipewire.h>

#include <cmath>

#include "platform/pipewire/pipewire_capture_stream.h"
#include "platform/pipewire/pipewire_connection.h"
#include "platform/pipewire/pipewire_port_routing.h"
#include "platform/pipewire/pipewire_tap_routing.h"

namespace {

constexpr auto kCreateTimeout = std::chrono::milliseconds(2000);
constexpr auto kDestroyTimeout = std::chrono::milliseconds(1000);
// A tap's capture stream runs on a driver of the graph whether anything is linked to it or
// not, and a device's on the device: one that delivers nothing for this long has stopped. A
// stream made again that stops too within the trial time after has failed.
constexpr auto kSilenceLimit = std::chrono::seconds(1);
constexpr auto kRemadeTrial = std::chrono::seconds(10);

}  // namespace

struct PwLifecycle::Aggregate {
  AggregateDeviceDescription description;
  double rate = kPwDefaultClockRate;
  std::uint32_t sinkNode = 0;  // muted: the private sink the streams are moved to
  std::unique_ptr<PwCreatedObject> sink;
  std::unique_ptr<PwTapRouting> routing;
  int runningProcs = 0;
};

struct PwLifecycle::IOProc {
  AudioObjectID device = 0;
  AudioDeviceIOBlock block;
  PwCaptureSettings settings;
  std::uint32_t sourceNode = 0;  // an input device's node, linked to the stream by us
  std::unique_ptr<PwCaptureStream> stream;
  std::unique_ptr<PwOwnedLinks> links;
  PwConnection::ListenerId listener = 0;
  PwConnection::ListenerId watchdog = 0;
  std::uint32_t routedNode = 0;                      // the stream node the tap's routing links into
  std::chrono::steady_clock::time_point remadeAt{};  // the stream was last made again
  bool failed = false;
  bool running = false;
};

namespace {

// The device's channels into the stream's, made again when they vanish (a session manager
// that dies takes its links with it).
void linkDevice(PwConnection& connection, std::uint32_t sourceNode, const PwCaptureStream& stream, PwOwnedLinks& links)
    CAT_REQUIRES(loopLock) {
  const PwMirror& graph = connection.mirror();
  const std::uint32_t streamNode = stream.nodeId();
  if (streamNode == 0 || !graph.nodes.count(sourceNode)) return;
  // A sink recorded as the default input gives its monitor.
  const bool monitor = propText(graph.nodes.at(sourceNode).props, "media.class") == "Audio/Sink";
  std::vector<const PwPort*> outputs, inputs;
  for (const auto& [id, port] : graph.ports) {
    if (port.nodeId == sourceNode && port.isOutput && port.isMonitor == monitor) outputs.push_back(&port);
    if (port.nodeId == streamNode && !port.isOutput && !port.isMonitor) inputs.push_back(&port);
  }
  links.sync(channelPairs(outputs, inputs));
}

}  // namespace

PwLifecycle::PwLifecycle(PwConnection& connection)
    : connection_(connection), taps_(kTapObjectBase), aggregates_(kAggregateObjectBase) {}

PwLifecycle::~PwLifecycle() {
  procs_.byId.clear();
  aggregates_.byId.clear();
}

OSStatus PwLifecycle::readTap(AudioObjectID object, AudioObjectPropertySelector selector, PropertyValue* value) const {
  return readTapObject(taps_, object, selector, value);
}

OSStatus PwLifecycle::setAggregateRate(AudioObjectID device, const AudioObjectPropertyAddress& address,
                                       std::uint32_t size, const void* data) {
  Aggregate* aggregate = findObject(aggregates_, device);
  if (!aggregate) return kAudioHardwareBadObjectError;
  for (const auto& [id, proc] : procs_.byId)
    if (proc->device == device) return kAudioHardwareUnsupportedOperationError;
  return deliveredRateOf(address, size, data, &aggregate->rate);
}

OSStatus PwLifecycle::readAggregate(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    PropertyValue* value) const {
  const Aggregate* aggregate = findObject(aggregates_, object);
  if (!aggregate) return kAudioHardwareBadObjectError;
  return readAggregateDevice(aggregate->description, aggregate->rate, address, value);
}

// ---- taps and aggregate devices --------------------------------------------------------

OSStatus PwLifecycle::createProcessTap(const TapDescription& description,
                                       const std::vector<std::int32_t>& ownApplications, AudioObjectID* outTap) {
  // A tap that mutes moves streams, which a sandboxed client's access rules may not allow:
  // refused here, before anything is made.
  const auto selection = tapSelection(description);
  if (selection && selection->muted && !connection_.mayWriteMetadata(kCreateTimeout))
    return kAudioDevicePermissionsError;
  return createTapObject(taps_, description, graphRate(connection_.mirror()), ownApplications, outTap);
}

OSStatus PwLifecycle::createAggregateDevice(const AggregateDeviceDescription& description, AudioObjectID* outDevice) {
  if (!outDevice || description.uid.empty()) return kAudioHardwareUnspecifiedError;
  const ProcessTap* tap = tapOfDevice(taps_, description);
  if (!tap) return kAudioHardwareBadObjectError;

  auto aggregate = std::make_unique<Aggregate>();
  aggregate->description = description;
  aggregate->rate = tap->rate;
  if (tap->selection.muted) {
    // A private null sink that sums what is routed into it; it goes with our connection.
    const spa_dict_item items[] = {
        {"factory.name", "support.null-audio-sink"},
        {PW_KEY_NODE_NAME, description.uid.c_str()},
        {PW_KEY_NODE_DESCRIPTION, description.name.c_str()},
        {PW_KEY_MEDIA_CLASS, "Audio/Sink"},
        {PW_KEY_NODE_VIRTUAL, "true"},
        {"audio.position", "[ FL FR ]"},
        {PW_KEY_OBJECT_LINGER, "false"},
        // Real devices drive the graph when the tapped streams join them; it is never the
        // session's preferred sink.
        {PW_KEY_PRIORITY_DRIVER, "1"},
        {PW_KEY_PRIORITY_SESSION, "0"},
        // WirePlumber 0.4 arms a suspend timer for an idle node and fires it even after the
        // node is gone, which crashes it: the sink never goes idle in its eyes.
        {"session.suspend-timeout-seconds", "0"},
        // The session manager must remember nothing of it: WirePlumber 0.5 reads
        // state.restore-*, and both 0.4 and 0.5 keep the volume of a sink with device routes
        // in those routes, which this sink, of no device, has none of.
        {"state.restore-props", "false"},
        {"state.restore-target", "false"},
        {"device.routes", "1"},
        {PW_KEY_MEDIA_NAME, "CorvanellePRO tap"},
    };
    spa_dict props{};
    props.items = items;
    props.n_items = sizeof items / sizeof items[0];
    auto sink = connection_.createObject("adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, props);
    if (!sink) return kAudioHardwareUnspecifiedError;

    const auto ready = [&] {
      connection_.assertLocked();  // waitUntil asks with the lock held
      if (sink->failed() || sink->globalId() == 0) return false;
      const PwMirror& graph = connection_.mirror();
      if (!graph.nodes.count(sink->globalId())) return false;
      int inputs = 0, monitors = 0;
      for (const auto& [id, port] : graph.ports) {
        if (port.nodeId != sink->globalId()) continue;
        if (!port.isOutput && !port.isMonitor) ++inputs;
        if (port.isOutput && port.isMonitor) ++monitors;
      }
      return inputs >= 2 && monitors >= 2;
    };
    if (!connection_.waitUntil([&] { return ready() || sink->failed(); }, kCreateTimeout) || !ready())
      return kAudioHardwareUnspecifiedError;
    aggregate->sinkNode = sink->globalId();
    aggregate->sink = std::move(sink);
  }
  // Unmuted, no node of ours stands between the tapped streams and the capture stream: they
  // are linked straight into it, and the daemon mixes nothing for us.
  aggregate->routing = std::make_unique<PwTapRouting>(connection_, tap->selection, aggregate->sinkNode);
  *outDevice = addObject(aggregates_, std::move(aggregate));
  return kAudioHardwareNoError;
}

OSStatus PwLifecycle::destroyAggregateDevice(AudioObjectID device) {
  Aggregate* aggregate = findObject(aggregates_, device);
  if (!aggregate) return kAudioHardwareBadObjectError;
  for (auto& [id, proc] : procs_.byId) {
    if (proc->device != device) continue;
    stopProc(*proc);
    proc->stream.reset();
  }
  // Routes go before the sink does.
  aggregate->routing.reset();
  aggregate->sink.reset();
  if (connection_.isConnected()) connection_.roundtrip(kDestroyTimeout);
  aggregates_.byId.erase(device);
  return kAudioHardwareNoError;
}

OSStatus PwLifecycle::destroyProcessTap(AudioObjectID tap) {
  return takeObject(taps_, tap) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

// ---- I/O procedures --------------------------------------------------------------------

OSStatus PwLifecycle::createIOProcIDWithBlock(AudioDeviceIOProcID* outProcId, AudioObjectID device,
                                              AudioDeviceIOBlock block) {
  if (!outProcId || !block) return kAudioHardwareUnspecifiedError;
  auto proc = std::make_unique<IOProc>();
  proc->device = device;
  proc->block = std::move(block);
  if (const Aggregate* aggregate = findObject(aggregates_, device)) {
    // The tap's format; the routing links the stream.
    proc->settings.target = aggregate->description.uid;
    // Unmuted, the stream is the tap's only node and carries its name; muted, the sink does.
    if (aggregate->sinkNode == 0) {
      proc->settings.nodeName = aggregate->description.uid;
      proc->settings.nodeDescription = aggregate->description.name;
    }
    proc->settings.rate = static_cast<std::uint32_t>(aggregate->rate);
    proc->settings.channels = 2;
    proc->settings.clock = true;
  } else if (inObjectRange(device, kDeviceObjectBase)) {
    const PwMirror& graph = connection_.mirror();
    const auto node = graph.nodes.find(device - kDeviceObjectBase);
    if (node == graph.nodes.end() || !isDeviceClass(propText(node->second.props, "media.class")))
      return kAudioHardwareBadObjectError;
    // The device's own rate and channels, as its properties report them.
    proc->settings.target = propText(node->second.props, "node.name");
    proc->settings.rate = static_cast<std::uint32_t>(std::lround(nominalRate(graph, node->second)));
    proc->settings.channels = captureChannels(graph, node->second);
    proc->settings.positions = channelPositions(propText(node->second.props, "audio.position"));
    if (proc->settings.channels == 0 || proc->settings.target.empty()) return kAudioHardwareBadDeviceError;
    proc->sourceNode = node->first;
  } else {
    return kAudioHardwareBadObjectError;
  }
  *outProcId = addObject(procs_, std::move(proc));
  return kAudioHardwareNoError;
}

OSStatus PwLifecycle::deviceStart(AudioObjectID device, AudioDeviceIOProcID procId) {
  IOProc* found = procOfDevice(procs_, procId, device);
  if (!found) return kAudioHardwareBadDeviceError;
  IOProc& proc = *found;
  if (proc.running) return kAudioHardwareNoError;
  Aggregate* aggregate = findObject(aggregates_, device);
  if (inObjectRange(device, kAggregateObjectBase) && !aggregate) return kAudioHardwareBadDeviceError;

  if (!makeStream(proc)) return kAudioHardwareUnspecifiedError;
  // Ready once the stream's node and its input ports are in the graph, to be linked.
  const auto ready = [&] {
    connection_.assertLocked();  // waitUntil asks with the lock held
    const pw_stream_state state = proc.stream->state();
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) return true;
    const std::uint32_t node = proc.stream->nodeId();
    if (node == 0 || state == PW_STREAM_STATE_CONNECTING) return false;
    std::uint32_t inputs = 0;
    for (const auto& [id, port] : connection_.mirror().ports)
      if (port.nodeId == node && !port.isOutput && !port.isMonitor) ++inputs;
    return inputs >= proc.settings.channels;
  };
  connection_.waitUntil(
      [&] {
        connection_.assertLocked();
        return ready() || !connection_.isConnected();
      },
      kCreateTimeout);
  const pw_stream_state state = proc.stream->state();
  if ((state != PW_STREAM_STATE_PAUSED && state != PW_STREAM_STATE_STREAMING) || proc.stream->nodeId() == 0) {
    proc.stream.reset();
    return kAudioHardwareUnspecifiedError;
  }
  proc.running = true;
  proc.routedNode = proc.stream->nodeId();
  if (aggregate && aggregate->runningProcs++ == 0) aggregate->routing->start(proc.routedNode);
  IOProc* self = &proc;
  if (proc.sourceNode != 0) {
    proc.links = std::make_unique<PwOwnedLinks>(connection_);
    proc.listener = connection_.addChangeListener([this, self] {
      connection_.assertLocked();  // on the loop thread
      if (self->stream) linkDevice(connection_, self->sourceNode, *self->stream, *self->links);
    });
    linkDevice(connection_, proc.sourceNode, *proc.stream, *proc.links);
  }
  proc.watchdog = connection_.addChangeListener([this, self] {
    connection_.assertLocked();  // listeners run on the loop thread
    watch(*self);
  });
  watch(proc);
  // The server answers what the routing asked (links, moves) before it reports capturing:
  // what the access rules refuse would otherwise be silence.
  connection_.roundtrip(kCreateTimeout);
  if (connection_.anythingRefused()) {
    stopProc(proc);
    proc.stream.reset();
    return kAudioDevicePermissionsError;
  }
  return kAudioHardwareNoError;
}

bool PwLifecycle::makeStream(IOProc& proc) {
  proc.stream = PwCaptureStream::create(connection_, proc.settings, proc.block);
  if (proc.stream && proc.stream->start()) return true;
  proc.stream.reset();
  return false;
}

void PwLifecycle::watch(IOProc& proc) {
  // Without a stream the procedure has failed already.
  if (!proc.running || proc.failed || !proc.stream || !connection_.isConnected()) return;
  if (proc.stream->nodeId() != 0 && proc.stream->nodeId() != proc.routedNode) {
    // A stream made again: the tap's routes follow it (a device's links follow by themselves).
    proc.routedNode = proc.stream->nodeId();
    if (Aggregate* aggregate = findObject(aggregates_, proc.device)) aggregate->routing->start(proc.routedNode);
  }
  const auto silent = proc.stream->silentFor();
  if (silent < kSilenceLimit) {
    connection_.recheckAt(std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(kSilenceLimit - silent));
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (proc.remadeAt == std::chrono::steady_clock::time_point{} || now - proc.remadeAt >= kRemadeTrial) {
    proc.remadeAt = now;
    proc.stream->stop();
    if (makeStream(proc)) {
      connection_.recheckAt(now + kSilenceLimit);
      return;
    }
  }
  proc.failed = true;
  connection_.serviceFailed();
}

void PwLifecycle::stopProc(IOProc& proc) {
  if (!proc.running) return;
  proc.running = false;
  // What feeds the stream is unlinked before the stream goes.
  if (proc.listener != 0) connection_.removeChangeListener(proc.listener);
  if (proc.watchdog != 0) connection_.removeChangeListener(proc.watchdog);
  proc.listener = proc.watchdog = 0;
  proc.links.reset();
  Aggregate* aggregate = findObject(aggregates_, proc.device);
  if (aggregate && --aggregate->runningProcs == 0 && aggregate->routing) aggregate->routing->stop();
  if (proc.stream) proc.stream->stop();
}

OSStatus PwLifecycle::deviceStop(AudioObjectID device, AudioDeviceIOProcID procId) {
  IOProc* proc = procOfDevice(procs_, procId, device);
  if (!proc) return kAudioHardwareBadDeviceError;
  stopProc(*proc);
  return kAudioHardwareNoError;
}

OSStatus PwLifecycle::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procId) {
  std::unique_ptr<IOProc> proc;
  {
    PwConnection::Lock lock(connection_);
    IOProc* found = procOfDevice(procs_, procId, device);
    if (!found) return kAudioHardwareBadDeviceError;
    stopProc(*found);
    found->stream.reset();
    proc = takeObject(procs_, procId);
  }
  // The block, and what it holds, go outside the loop's lock.
  proc.reset();
  return kAudioHardwareNoError;
}
