#include "platform/pipewire/pipewire_backend.h"

#include <pipewire/pipewire.h>

#include <cmath>

#include "platform/object_ids.h"
#include "platform/pipewire/pipewire_capture_stream.h"
#include "platform/pipewire/pipewire_objects.h"
#include "platform/pipewire/pipewire_owned_links.h"
#include "platform/pipewire/pipewire_port_routing.h"
#include "platform/pipewire/pipewire_tap_routing.h"

namespace {

constexpr auto kCreateTimeout = std::chrono::milliseconds(2000);
constexpr auto kDestroyTimeout = std::chrono::milliseconds(1000);
// Reading /proc for a client takes well under a millisecond; a stuck /proc gives up after this.
constexpr auto kIdentifyTimeout = std::chrono::milliseconds(2000);
// A tap's capture stream runs on a driver of the graph whether anything is linked to it or
// not, and a device's on the device: one that delivers nothing for this long has stopped. A
// stream made again that stops too within the trial time after has failed.
constexpr auto kSilenceLimit = std::chrono::seconds(1);
constexpr auto kRemadeTrial = std::chrono::seconds(10);

}  // namespace

struct PwBackend::Aggregate {
  std::uint32_t sinkNode = 0;  // muted: the private sink the streams are moved to
  std::unique_ptr<PwCreatedObject> sink;
  std::unique_ptr<PwTapRouting> routing;
};

struct PwBackend::IOProc {
  PwCaptureSettings settings;
  std::uint32_t sourceNode = 0;  // an input device's node, linked to the stream by us
  std::unique_ptr<PwCaptureStream> stream;
  std::unique_ptr<PwOwnedLinks> links;
  PwConnection::ListenerId listener = 0;
  PwConnection::ListenerId watchdog = 0;
  std::uint32_t routedNode = 0;                      // the stream node the tap's routing links into
  std::chrono::steady_clock::time_point remadeAt{};  // the stream was last made again
  bool watched = false;                              // started, and not stopped since
  bool failed = false;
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

const BackendOps PwBackend::kOps = {
    &PwBackend::lock,
    &PwBackend::unlock,
    &PwBackend::processObjectsOp,
    &PwBackend::readServerObject,
    true,  // the capture stream asks for the host's rate; the graph converts
    &PwBackend::admitTap,
    &PwBackend::makeAggregate,
    nullptr,
    &PwBackend::releaseAggregate,
    &PwBackend::retap,
    &PwBackend::makeProc,
    &PwBackend::startProc,
    &PwBackend::stopProcOp,
    &PwBackend::shutdown,
    &PwBackend::addListener,
    &PwBackend::removeListener,
};

PwBackend::PwBackend(PwConnection& connection)
    : connection_(connection), listeners_(std::make_unique<PwPropertyListeners>(connection)), core_(kOps, this) {}

void PwBackend::lock(void* self) { static_cast<PwBackend*>(self)->connection_.lock(); }
void PwBackend::unlock(void* self) { static_cast<PwBackend*>(self)->connection_.unlock(); }

void PwBackend::shutdown(void* self) {
  // Listeners go with the loop's lock held, before the streams, routes and sinks do.
  static_cast<PwBackend*>(self)->listeners_.reset();
}

// ---- properties ------------------------------------------------------------------------

bool PwBackend::processObjectsOp(void* self, std::optional<std::uint64_t> known, ProcessObjectsNow* now) {
  PwConnection& connection = static_cast<PwBackend*>(self)->connection_;
  PwConnection::Lock lock(connection);
  // The clients' processes are read off the loop: the process objects wait for them.
  const auto identified = [&connection] {
    connection.assertLocked();  // waitUntil asks with the lock held
    return connection.clientsIdentified();
  };
  connection.waitUntil(identified, kIdentifyTimeout);
  now->generation = connection.generation();
  if (known == now->generation) return false;
  now->processes = ::processObjects(connection.mirror());
  return true;
}

OSStatus PwBackend::readServerObject(void* self, AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     PropertyValue* value) {
  const PwMirror& graph = static_cast<PwBackend*>(self)->connection_.mirror();
  if (object == kAudioObjectSystemObject) return readSystemObject(graph, address.mSelector, value);
  if (inObjectRange(object, kDeviceObjectBase)) return readDeviceObject(graph, object, address, value);
  return kAudioHardwareBadObjectError;
}

OSStatus PwBackend::addListener(void* self, AudioObjectID object, const AudioObjectPropertyAddress& address,
                                AudioObjectPropertyListenerBlock listener, AudioObjectPropertyListenerID* outListener) {
  return static_cast<PwBackend*>(self)->listeners_->add(object, address, std::move(listener), outListener);
}

OSStatus PwBackend::removeListener(void* self, AudioObjectPropertyListenerID listener) {
  return static_cast<PwBackend*>(self)->listeners_->remove(listener);
}

// ---- taps and aggregate devices --------------------------------------------------------

OSStatus PwBackend::admitTap(void* self, const TapDescription& description, double* rate) {
  PwConnection& connection = static_cast<PwBackend*>(self)->connection_;
  // A tap that mutes moves streams, which a sandboxed client's access rules may not allow:
  // refused here, before anything is made.
  const auto selection = tapSelection(description);
  if (selection && selection->muted && !connection.mayWriteMetadata(kCreateTimeout))
    return kAudioDevicePermissionsError;
  *rate = graphRate(connection.mirror());
  return kAudioHardwareNoError;
}

OSStatus PwBackend::makeAggregate(void* self, CoreAggregate& aggregate) {
  PwConnection& connection = static_cast<PwBackend*>(self)->connection_;
  const AggregateDeviceDescription& description = aggregate.description;
  auto parts = std::make_shared<Aggregate>();
  if (aggregate.tap.selection.muted) {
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
    auto sink = connection.createObject("adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, props);
    if (!sink) return kAudioHardwareUnspecifiedError;

    const auto ready = [&] {
      connection.assertLocked();  // waitUntil asks with the lock held
      if (sink->failed() || sink->globalId() == 0) return false;
      const PwMirror& graph = connection.mirror();
      if (!graph.nodes.count(sink->globalId())) return false;
      int inputs = 0, monitors = 0;
      for (const auto& [id, port] : graph.ports) {
        if (port.nodeId != sink->globalId()) continue;
        if (!port.isOutput && !port.isMonitor) ++inputs;
        if (port.isOutput && port.isMonitor) ++monitors;
      }
      return inputs >= 2 && monitors >= 2;
    };
    if (!connection.waitUntil([&] { return ready() || sink->failed(); }, kCreateTimeout) || !ready())
      return kAudioHardwareUnspecifiedError;
    parts->sinkNode = sink->globalId();
    parts->sink = std::move(sink);
  }
  // Unmuted, no node of ours stands between the tapped streams and the capture stream: they
  // are linked straight into it, and the daemon mixes nothing for us.
  parts->routing = std::make_unique<PwTapRouting>(connection, aggregate.tap.selection, parts->sinkNode);
  aggregate.parts = std::move(parts);
  return kAudioHardwareNoError;
}

void PwBackend::releaseAggregate(void* self, CoreAggregate& aggregate) {
  PwConnection& connection = static_cast<PwBackend*>(self)->connection_;
  auto& parts = partsOf<Aggregate>(aggregate.parts);
  // Routes go before the sink does.
  parts.routing.reset();
  parts.sink.reset();
  if (connection.isConnected()) connection.roundtrip(kDestroyTimeout);
}

void PwBackend::retap(void*, AudioObjectID, CoreAggregate& aggregate) {
  partsOf<Aggregate>(aggregate.parts).routing->select(aggregate.tap.selection);
}

// ---- I/O procedures --------------------------------------------------------------------

OSStatus PwBackend::makeProc(void* self, CoreIOProc& proc, const CoreAggregate* aggregate) {
  PwConnection& connection = static_cast<PwBackend*>(self)->connection_;
  auto parts = std::make_shared<IOProc>();
  PwCaptureSettings& settings = parts->settings;
  if (aggregate) {
    const auto& device = partsOf<Aggregate>(aggregate->parts);
    // The tap's format; the routing links the stream.
    settings.target = aggregate->description.uid;
    // Unmuted, the stream is the tap's only node and carries its name; muted, the sink does.
    if (device.sinkNode == 0) {
      settings.nodeName = aggregate->description.uid;
      settings.nodeDescription = aggregate->description.name;
    }
    settings.rate = static_cast<std::uint32_t>(aggregate->rate);
    settings.channels = 2;
    settings.clock = true;
  } else {
    const PwMirror& graph = connection.mirror();
    const auto node = graph.nodes.find(proc.device - kDeviceObjectBase);
    if (node == graph.nodes.end() || !isDeviceClass(propText(node->second.props, "media.class")))
      return kAudioHardwareBadObjectError;
    // The device's own rate and channels, as its properties report them.
    settings.target = propText(node->second.props, "node.name");
    settings.rate = static_cast<std::uint32_t>(std::lround(nominalRate(graph, node->second)));
    settings.channels = captureChannels(graph, node->second);
    settings.positions = channelPositions(propText(node->second.props, "audio.position"));
    if (settings.channels == 0 || settings.target.empty()) return kAudioHardwareBadDeviceError;
    parts->sourceNode = node->first;
  }
  proc.parts = std::move(parts);
  return kAudioHardwareNoError;
}

OSStatus PwBackend::startProc(void* self, CoreIOProc& proc, CoreAggregate* aggregate, bool first) {
  PwBackend& backend = *static_cast<PwBackend*>(self);
  PwConnection& connection = backend.connection_;
  IOProc& parts = partsOf<IOProc>(proc.parts);
  if (!backend.makeStream(proc, parts)) return kAudioHardwareUnspecifiedError;
  // Ready once the stream's node and its input ports are in the graph, to be linked.
  const auto ready = [&] {
    connection.assertLocked();  // waitUntil asks with the lock held
    const pw_stream_state state = parts.stream->state();
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) return true;
    const std::uint32_t node = parts.stream->nodeId();
    if (node == 0 || state == PW_STREAM_STATE_CONNECTING) return false;
    std::uint32_t inputs = 0;
    for (const auto& [id, port] : connection.mirror().ports)
      if (port.nodeId == node && !port.isOutput && !port.isMonitor) ++inputs;
    return inputs >= parts.settings.channels;
  };
  connection.waitUntil(
      [&] {
        connection.assertLocked();
        return ready() || !connection.isConnected();
      },
      kCreateTimeout);
  const pw_stream_state state = parts.stream->state();
  if ((state != PW_STREAM_STATE_PAUSED && state != PW_STREAM_STATE_STREAMING) || parts.stream->nodeId() == 0) {
    parts.stream.reset();
    return kAudioHardwareUnspecifiedError;
  }
  parts.watched = true;
  parts.routedNode = parts.stream->nodeId();
  Aggregate* device = aggregate ? &partsOf<Aggregate>(aggregate->parts) : nullptr;
  if (device && first) device->routing->start(parts.routedNode);
  const CoreIOProc* watchedProc = &proc;
  IOProc* watchedParts = &parts;
  if (parts.sourceNode != 0) {
    parts.links = std::make_unique<PwOwnedLinks>(connection);
    parts.listener = connection.addChangeListener([&connection, watchedParts] {
      connection.assertLocked();  // on the loop thread
      if (watchedParts->stream)
        linkDevice(connection, watchedParts->sourceNode, *watchedParts->stream, *watchedParts->links);
    });
    linkDevice(connection, parts.sourceNode, *parts.stream, *parts.links);
  }
  parts.watchdog = connection.addChangeListener([&backend, watchedProc, watchedParts] {
    backend.connection_.assertLocked();  // listeners run on the loop thread
    backend.watch(*watchedProc, *watchedParts);
  });
  backend.watch(proc, parts);
  // The server answers what the routing asked (links, moves) before it reports capturing:
  // what the access rules refuse would otherwise be silence.
  connection.roundtrip(kCreateTimeout);
  if (connection.anythingRefused()) {
    backend.stopProc(proc, parts, aggregate, first);
    parts.stream.reset();
    return kAudioDevicePermissionsError;
  }
  return kAudioHardwareNoError;
}

bool PwBackend::makeStream(const CoreIOProc& proc, IOProc& parts) {
  parts.stream = PwCaptureStream::create(connection_, parts.settings, proc.block);
  if (parts.stream && parts.stream->start()) return true;
  parts.stream.reset();
  return false;
}

void PwBackend::watch(const CoreIOProc& proc, IOProc& parts) {
  // Without a stream the procedure has failed already.
  if (!parts.watched || parts.failed || !parts.stream || !connection_.isConnected()) return;
  if (parts.stream->nodeId() != 0 && parts.stream->nodeId() != parts.routedNode) {
    // A stream made again: the tap's routes follow it (a device's links follow by themselves).
    parts.routedNode = parts.stream->nodeId();
    if (CoreAggregate* aggregate = core_.aggregate(proc.device))
      partsOf<Aggregate>(aggregate->parts).routing->start(parts.routedNode);
  }
  const auto silent = parts.stream->silentFor();
  if (silent < kSilenceLimit) {
    connection_.recheckAt(std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(kSilenceLimit - silent));
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (parts.remadeAt == std::chrono::steady_clock::time_point{} || now - parts.remadeAt >= kRemadeTrial) {
    parts.remadeAt = now;
    parts.stream->stop();
    if (makeStream(proc, parts)) {
      connection_.recheckAt(now + kSilenceLimit);
      return;
    }
  }
  parts.failed = true;
  connection_.serviceFailed();
}

void PwBackend::stopProcOp(void* self, CoreIOProc& proc, CoreAggregate* aggregate, bool last) {
  static_cast<PwBackend*>(self)->stopProc(proc, partsOf<IOProc>(proc.parts), aggregate, last);
}

void PwBackend::stopProc(CoreIOProc&, IOProc& parts, CoreAggregate* aggregate, bool last) {
  parts.watched = false;
  // What feeds the stream is unlinked before the stream goes.
  if (parts.listener != 0) connection_.removeChangeListener(parts.listener);
  if (parts.watchdog != 0) connection_.removeChangeListener(parts.watchdog);
  parts.listener = parts.watchdog = 0;
  parts.links.reset();
  if (aggregate && last) {
    auto& device = partsOf<Aggregate>(aggregate->parts);
    if (device.routing) device.routing->stop();
  }
  if (parts.stream) parts.stream->stop();
}
