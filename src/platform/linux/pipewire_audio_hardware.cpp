/*
 * Answers Core Audio style calls from a PipeWire graph. An object identifier is a range base plus
 * a node id, a pid or a counter, so its range tells what it stands for. Capturing applications
 * goes in order: a tap, an aggregate device over it, an I/O procedure on that device, then start.
 * The aggregate is a null sink; its routing brings in the tapped streams and a capture stream
 * reads its monitor. The public methods take the graph's lock before they use the shared maps of
 * taps, aggregates, procedures and listeners.
 */
#include "platform/linux/pipewire_audio_hardware.h"

#include <pipewire/pipewire.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/linux/app_identity.h"
#include "platform/linux/pipewire_capture_stream.h"
#include "platform/linux/pipewire_graph.h"
#include "platform/linux/pipewire_tap_routing.h"

namespace {

// Bounds two waits: for a new sink with its ports, and for a capture stream to leave the
// connecting state.
constexpr auto kCreateTimeout = std::chrono::milliseconds(2000);
constexpr auto kDestroyTimeout = std::chrono::milliseconds(1000);

constexpr std::uint32_t kAudioFormatLinearPCM = fourCharCode("lpcm");
constexpr std::uint32_t kAudioFormatFlagIsFloat = 1u << 0;
constexpr std::uint32_t kAudioFormatFlagIsPacked = 1u << 3;

// Both ends are excluded: offsets run from 1 to kPwObjectRangeSize - 1, so a bare base is never an
// object.
bool inRange(AudioObjectID object, AudioObjectID base) { return object > base && object < base + kPwObjectRangeSize; }

// The stereo float format every tap delivers, at the graph's rate.
AudioStreamBasicDescription tapFormat(double rate) {
  AudioStreamBasicDescription format;
  format.mSampleRate = rate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  // Samples are interleaved and a packet is one frame: 2 channels of 4 bytes make 8 bytes for both
  // sizes.
  format.mBytesPerPacket = 2 * sizeof(float);
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = 2 * sizeof(float);
  format.mChannelsPerFrame = 2;
  format.mBitsPerChannel = 32;
  return format;
}

}  // namespace

// Only a record of what to capture. Nothing exists for it in the server until an aggregate device
// is made over it.
struct PipewireAudioHardware::Tap {
  TapDescription description;
  PwTapSelection selection;
  double rate = 48000;
};

// Members are destroyed in reverse order, so the routing, declared after the sink, goes before it
// when an aggregate is simply erased or the map cleared. Keep that order.
struct PipewireAudioHardware::Aggregate {
  AggregateDeviceDescription description;
  double rate = 48000;
  std::uint32_t sinkNode = 0;
  std::unique_ptr<PwCreatedObject> sink;
  std::unique_ptr<PwTapRouting> routing;
  // How many started procedures read this device; the routing starts when it leaves 0 and stops
  // when it returns there.
  int runningProcs = 0;
};

// A registered callback with the capture settings fixed at its creation. It outlives any single
// run, so block and settings stay here for the next start.
struct PipewireAudioHardware::IOProc {
  AudioObjectID device = 0;
  AudioDeviceIOBlock block;
  PwCaptureSettings settings;
  // Made anew by each start. After a stop the stopped stream stays until the next start, or until
  // the procedure or its aggregate device is destroyed.
  std::unique_ptr<PwCaptureStream> stream;
  bool running = false;
};

// The change listener captures this object, which must therefore stay at its address and take the
// listener back before it goes.
PipewireAudioHardware::PipewireAudioHardware(PipewireGraph& graph) : graph_(graph) {
  PipewireGraph::Lock lock(graph_);
  // Streams that appear while a tap runs join it.
  graph_.setChangeListener([this] {
    for (auto& [id, aggregate] : aggregates_)
      if (aggregate->routing) aggregate->routing->follow();
  });
}

PipewireAudioHardware::~PipewireAudioHardware() {
  // The listener goes first because it walks the aggregates. Procedures go before aggregates so
  // that no stream is left reading the monitor of a sink already removed.
  PipewireGraph::Lock lock(graph_);
  graph_.setChangeListener(nullptr);
  procs_.clear();
  aggregates_.clear();
}

// ---- properties ------------------------------------------------------------------------

namespace {

// The buffer ends up exactly as large as the value, which is the size callers are told. The bytes
// are copied raw, so T must be trivially copyable.
template <typename T>
void putScalar(std::vector<std::uint8_t>& bytes, const T& value) {
  bytes.resize(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
}

void putIds(std::vector<std::uint8_t>& bytes, const std::vector<AudioObjectID>& ids) {
  bytes.resize(ids.size() * sizeof(AudioObjectID));
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!ids.empty()) std::memcpy(bytes.data(), ids.data(), bytes.size());
}

// Describes all channels as one interleaved buffer. Only the layout matters here, so the remaining
// fields carry no sample data.
void putBufferList(std::vector<std::uint8_t>& bytes, std::uint32_t channels) {
  AudioBufferList list;
  list.mNumberBuffers = 1;
  list.mBuffers[0].mNumberChannels = channels;
  bytes.assign(audioBufferListSize(1), 0);
  std::memcpy(bytes.data(), &list, sizeof list);
}

}  // namespace

// The one place where properties are looked up. Existence, size and data all come through here and
// so agree on what an object has. With valueNeeded false a text may come back empty, which is
// enough to learn its kind.
OSStatus PipewireAudioHardware::read(AudioObjectID object, const AudioObjectPropertyAddress& address, Value* value,
                                     bool valueNeeded) {
  const AudioObjectPropertySelector selector = address.mSelector;
  const auto text = [&](std::string t) {
    value->isText = true;
    value->text = std::move(t);
    return kAudioHardwareNoError;
  };
  // Set on the single path that leaves the locked block without returning: a process's bundle
  // identifier that must be worked out from its pid.
  std::int32_t appIdPid = 0;
  {
    PipewireGraph::Lock lock(graph_);
    const PwGraphMirror& graph = graph_.mirror();

    if (object == kAudioObjectSystemObject) {
      if (selector == kAudioHardwarePropertyDevices) {
        std::vector<AudioObjectID> ids;
        for (std::uint32_t id : deviceNodeIds(graph)) ids.push_back(kPwNodeObjectBase + id);
        putIds(value->bytes, ids);
        value->isList = true;
        return kAudioHardwareNoError;
      }
      if (selector == kAudioHardwarePropertyDefaultInputDevice) {
        const std::uint32_t node = defaultSourceNode(graph);
        // Node 0 means that there is no default source; adding the base to it would yield an
        // identifier that names no object.
        putScalar<AudioObjectID>(value->bytes, node == 0 ? kAudioObjectUnknown : kPwNodeObjectBase + node);
        return kAudioHardwareNoError;
      }
      if (selector == kAudioHardwarePropertyProcessObjectList) {
        std::vector<AudioObjectID> ids;
        for (const PwProcess& p : processObjects(graph))
          ids.push_back(kPwProcessObjectBase + static_cast<AudioObjectID>(p.pid));
        putIds(value->bytes, ids);
        value->isList = true;
        return kAudioHardwareNoError;
      }
      return kAudioHardwareUnknownPropertyError;
    }

    if (inRange(object, kPwNodeObjectBase)) {
      const auto it = graph.nodes.find(object - kPwNodeObjectBase);
      // A node can vanish between two calls, so it is looked up each time. A node that is not of a
      // device class is refused as if it did not exist.
      if (it == graph.nodes.end() || !isDeviceClass(propText(it->second.props, "media.class")))
        return kAudioHardwareBadObjectError;
      const PwNode& node = it->second;
      if (selector == kAudioDevicePropertyStreamConfiguration) {
        // Streams are described for the input side only; the other scopes have no such property.
        if (address.mScope != kAudioObjectPropertyScopeInput) return kAudioHardwareUnknownPropertyError;
        putBufferList(value->bytes, captureChannels(graph, node));
        value->isList = true;
        return kAudioHardwareNoError;
      }
      if (selector == kAudioObjectPropertyName) return text(deviceName(node));
      if (selector == kAudioDevicePropertyDeviceUID) return text(std::string(propText(node.props, "node.name")));
      if (selector == kAudioDevicePropertyNominalSampleRate) {
        putScalar<double>(value->bytes, nominalRate(graph, node));
        return kAudioHardwareNoError;
      }
      return kAudioHardwareUnknownPropertyError;
    }

    if (inRange(object, kPwProcessObjectBase)) {
      const auto pid = static_cast<std::int32_t>(object - kPwProcessObjectBase);
      // The list is derived afresh from the graph, so an identifier handed out earlier turns bad
      // once its pid is no longer in that list.
      const std::vector<PwProcess> processes = processObjects(graph);
      const auto it =
          std::find_if(processes.begin(), processes.end(), [&](const PwProcess& p) { return p.pid == pid; });
      if (it == processes.end()) return kAudioHardwareBadObjectError;
      if (selector == kAudioProcessPropertyPID) {
        putScalar<std::int32_t>(value->bytes, pid);
        return kAudioHardwareNoError;
      }
      if (selector == kAudioProcessPropertyIsRunningOutput) {
        putScalar<std::uint32_t>(value->bytes, it->isRunningOutput ? 1 : 0);
        return kAudioHardwareNoError;
      }
      if (selector != kAudioProcessPropertyBundleID) return kAudioHardwareUnknownPropertyError;
      // An application id that the process entry already carries is preferred, and it spares the
      // lookup by pid.
      if (!it->claimedAppId.empty()) return text(it->claimedAppId);
      appIdPid = pid;  // read from /proc below, without holding up the loop
    } else if (inRange(object, kPwTapObjectBase)) {
      const auto tap = taps_.find(object);
      if (tap == taps_.end()) return kAudioHardwareBadObjectError;
      if (selector != kAudioTapPropertyFormat) return kAudioHardwareUnknownPropertyError;
      putScalar(value->bytes, tapFormat(tap->second->rate));
      return kAudioHardwareNoError;
    } else if (inRange(object, kPwAggregateObjectBase)) {
      const auto found = aggregates_.find(object);
      if (found == aggregates_.end()) return kAudioHardwareBadObjectError;
      const Aggregate& aggregate = *found->second;
      if (selector == kAudioObjectPropertyName) return text(aggregate.description.name);
      if (selector == kAudioDevicePropertyDeviceUID) return text(aggregate.description.uid);
      if (selector == kAudioDevicePropertyNominalSampleRate) {
        putScalar<double>(value->bytes, aggregate.rate);
        return kAudioHardwareNoError;
      }
      if (selector == kAudioDevicePropertyStreamConfiguration && address.mScope == kAudioObjectPropertyScopeInput) {
        // Two channels, to match the stereo format that the tap reports.
        putBufferList(value->bytes, 2);
        value->isList = true;
        return kAudioHardwareNoError;
      }
      return kAudioHardwareUnknownPropertyError;
    } else {
      return kAudioHardwareBadObjectError;
    }
  }
  // The lock is released by now. Callers that only ask for existence or size skip the lookup and
  // get an empty text.
  return text(valueNeeded ? appIdForPid(appIdPid) : std::string());
}

// Reports whether a read would succeed, not whether the value holds anything: a bundle identifier
// counts as present even when its text is empty.
bool PipewireAudioHardware::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  Value value;
  return read(object, address, &value, false) == kAudioHardwareNoError;
}

OSStatus PipewireAudioHardware::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                    std::uint32_t* outSize) {
  if (!outSize) return kAudioHardwareBadPropertySizeError;
  Value value;
  if (const OSStatus status = read(object, address, &value, false); status != kAudioHardwareNoError) return status;
  // A text travels as a reference.
  *outSize = value.isText ? sizeof(void*) : static_cast<std::uint32_t>(value.bytes.size());
  return kAudioHardwareNoError;
}

OSStatus PipewireAudioHardware::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                std::uint32_t* ioSize, void* outData) {
  // A null buffer is allowed only together with a size of 0.
  if (!ioSize || (*ioSize > 0 && !outData)) return kAudioHardwareBadPropertySizeError;
  Value value;
  if (const OSStatus status = read(object, address, &value); status != kAudioHardwareNoError) return status;
  // Raw bytes cannot carry a string; texts are fetched through getPropertyText.
  if (value.isText) return kAudioHardwareUnsupportedOperationError;
  // A scalar must fit whole, while a list may be cut short: three 4-byte identifiers read into 8
  // bytes give the first two, and the size handed back says 8.
  if (!value.isList && *ioSize < value.bytes.size()) return kAudioHardwareBadPropertySizeError;
  const std::size_t copied = std::min<std::size_t>(*ioSize, value.bytes.size());
  if (copied > 0) std::memcpy(outData, value.bytes.data(), copied);
  *ioSize = static_cast<std::uint32_t>(copied);
  return kAudioHardwareNoError;
}

OSStatus PipewireAudioHardware::getPropertyText(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                std::optional<std::string>* outText) {
  if (!outText) return kAudioHardwareBadPropertySizeError;
  Value value;
  if (const OSStatus status = read(object, address, &value); status != kAudioHardwareNoError) return status;
  // The mirror of the rule in getPropertyData: numbers and lists are refused here. On any failure
  // the caller's text is left as it was.
  if (!value.isText) return kAudioHardwareUnsupportedOperationError;
  *outText = std::move(value.text);
  return kAudioHardwareNoError;
}

// ---- taps and aggregate devices --------------------------------------------------------

OSStatus PipewireAudioHardware::createProcessTap(const TapDescription& description, AudioObjectID* outTap) {
  if (!outTap) return kAudioHardwareUnspecifiedError;
  auto tap = std::make_unique<Tap>();
  tap->description = description;
  tap->selection.kind = description.kind;
  // Every behaviour other than unmuted counts as muted in the selection.
  tap->selection.muted = description.muteBehavior != kCATapUnmuted;
  for (AudioObjectID process : description.processes) {
    // Only the range is checked, not whether the process still has audio. One wrong identifier
    // fails the whole call before anything is registered.
    if (!inRange(process, kPwProcessObjectBase)) return kAudioHardwareBadObjectError;
    tap->selection.pids.push_back(static_cast<std::int32_t>(process - kPwProcessObjectBase));
  }
  PipewireGraph::Lock lock(graph_);
  // The rate is fixed now: the capture stream is made to deliver exactly this rate.
  tap->rate = graphRate(graph_.mirror());
  // The counter only grows, so the identifier of a destroyed tap is not handed out again at once.
  const AudioObjectID id = kPwTapObjectBase + nextTap_++;
  taps_[id] = std::move(tap);
  *outTap = id;
  return kAudioHardwareNoError;
}

OSStatus PipewireAudioHardware::createAggregateDevice(const AggregateDeviceDescription& description,
                                                      AudioObjectID* outDevice) {
  // The UID becomes the sink's node name, by which capture streams later find it, so it cannot be
  // empty.
  if (!outDevice || description.uid.empty()) return kAudioHardwareUnspecifiedError;
  PipewireGraph::Lock lock(graph_);
  const Tap* tap = nullptr;
  // The tap is found by its UUID, and only the first entry of the description's list is
  // considered.
  for (const auto& [id, candidate] : taps_)
    if (!description.taps.empty() && candidate->description.uuid == description.taps.front().uid) tap = candidate.get();
  if (!tap) return kAudioHardwareBadObjectError;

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
      // The session manager remembers a node's volume under its first naming property;
      // one name for every run's sink keeps that to one entry rather than one per run.
      {PW_KEY_MEDIA_NAME, "CorvanellePRO tap"},
  };
  spa_dict props{};
  props.items = items;
  props.n_items = sizeof items / sizeof items[0];
  auto sink = graph_.createObject("adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, props);
  if (!sink) return kAudioHardwareUnspecifiedError;

  // The sink is usable only when the mirror shows the node and its stereo ports on both sides. Two
  // inputs with one monitor port is not ready yet, since routing needs the inputs and capture the
  // monitors.
  const auto ready = [&] {
    if (sink->failed() || sink->globalId() == 0) return false;
    const PwGraphMirror& graph = graph_.mirror();
    if (!graph.nodes.count(sink->globalId())) return false;
    int inputs = 0, monitors = 0;
    for (const auto& [id, port] : graph.ports) {
      if (port.nodeId != sink->globalId()) continue;
      if (!port.isOutput && !port.isMonitor) ++inputs;
      if (port.isOutput && port.isMonitor) ++monitors;
    }
    return inputs >= 2 && monitors >= 2;
  };
  // A failure also ends the wait, rather than using up the two seconds, so readiness has to be
  // tested again afterwards.
  if (!graph_.waitUntil([&] { return ready() || sink->failed(); }, kCreateTimeout) || !ready())
    return kAudioHardwareUnspecifiedError;

  auto aggregate = std::make_unique<Aggregate>();
  aggregate->description = description;
  // Taken from the tap, so that the device's nominal rate, the tap's format and the capture stream
  // agree.
  aggregate->rate = tap->rate;
  aggregate->sinkNode = sink->globalId();
  // Only prepared here; the first procedure to start on the device sets it going.
  aggregate->routing = std::make_unique<PwTapRouting>(graph_, tap->selection, aggregate->sinkNode);
  aggregate->sink = std::move(sink);
  const AudioObjectID id = kPwAggregateObjectBase + nextAggregate_++;
  aggregates_[id] = std::move(aggregate);
  *outDevice = id;
  return kAudioHardwareNoError;
}

OSStatus PipewireAudioHardware::destroyAggregateDevice(AudioObjectID device) {
  PipewireGraph::Lock lock(graph_);
  const auto found = aggregates_.find(device);
  if (found == aggregates_.end()) return kAudioHardwareBadObjectError;
  // The procedures stay registered, without a stream, so their owner can still destroy them.
  // Starting one again is refused because its device is gone.
  for (auto& [id, proc] : procs_) {
    if (proc->device != device) continue;
    // Must come before the aggregate is erased, since stopProc looks it up to lower its count and
    // stop the routing.
    stopProc(*proc);
    proc->stream.reset();
  }
  Aggregate& aggregate = *found->second;
  // Routes go before the sink does.
  aggregate.routing.reset();
  aggregate.sink.reset();
  // Lets the server take note of the removals before the call returns, for at most one second.
  graph_.roundtrip(kDestroyTimeout);
  aggregates_.erase(found);
  return kAudioHardwareNoError;
}

OSStatus PipewireAudioHardware::destroyProcessTap(AudioObjectID tap) {
  PipewireGraph::Lock lock(graph_);
  // Removes the record only; an aggregate device made over the tap is not touched and is destroyed
  // by its own call.
  return taps_.erase(tap) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

OSStatus PipewireAudioHardware::addPropertyListener(AudioObjectID, const AudioObjectPropertyAddress&,
                                                    AudioObjectPropertyListenerBlock listener,
                                                    AudioObjectPropertyListenerID* outListener) {
  if (!listener || !outListener) return kAudioHardwareUnspecifiedError;
  PipewireGraph::Lock lock(graph_);
  *outListener = nextListener_++;
  listeners_[*outListener] = std::move(listener);
  return kAudioHardwareNoError;
}

OSStatus PipewireAudioHardware::removePropertyListener(AudioObjectID, const AudioObjectPropertyAddress&,
                                                       AudioObjectPropertyListenerID listener) {
  PipewireGraph::Lock lock(graph_);
  return listeners_.erase(listener) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

// ---- I/O procedures --------------------------------------------------------------------

OSStatus PipewireAudioHardware::createIOProcIDWithBlock(AudioDeviceIOProcID* outProcId, AudioObjectID device,
                                                        AudioDeviceIOBlock block) {
  // Registers the block and settles what to capture from which node. No stream is opened until
  // deviceStart, so the device is not captured merely because a procedure exists.
  if (!outProcId || !block) return kAudioHardwareUnspecifiedError;
  auto proc = std::make_unique<IOProc>();
  proc->device = device;
  proc->block = std::move(block);
  PipewireGraph::Lock lock(graph_);
  if (const auto aggregate = aggregates_.find(device); aggregate != aggregates_.end()) {
    // The sink's monitor, in the tap's format.
    proc->settings.target = aggregate->second->description.uid;
    // The target names a sink, so the stream must be told to read what the sink sums rather than
    // look for a source.
    proc->settings.monitorOfSink = true;
    proc->settings.rate = static_cast<std::uint32_t>(aggregate->second->rate);
    proc->settings.channels = 2;
  } else if (inRange(device, kPwNodeObjectBase)) {
    const PwGraphMirror& graph = graph_.mirror();
    const auto node = graph.nodes.find(device - kPwNodeObjectBase);
    if (node == graph.nodes.end() || !isDeviceClass(propText(node->second.props, "media.class")))
      return kAudioHardwareBadObjectError;
    // The device's own rate and channels, as its properties report them.
    proc->settings.target = propText(node->second.props, "node.name");
    // Rounded to the nearest whole number, because the stream settings take an integer rate.
    proc->settings.rate = static_cast<std::uint32_t>(std::lround(nominalRate(graph, node->second)));
    proc->settings.channels = captureChannels(graph, node->second);
    proc->settings.positions = channelPositions(propText(node->second.props, "audio.position"));
    // The device exists but cannot be captured: a stream needs at least one channel and a node
    // name to aim at.
    if (proc->settings.channels == 0 || proc->settings.target.empty()) return kAudioHardwareBadDeviceError;
  } else {
    return kAudioHardwareBadObjectError;
  }
  const AudioDeviceIOProcID id = nextProc_++;
  procs_[id] = std::move(proc);
  *outProcId = id;
  return kAudioHardwareNoError;
}

OSStatus PipewireAudioHardware::deviceStart(AudioObjectID device, AudioDeviceIOProcID procId) {
  PipewireGraph::Lock lock(graph_);
  const auto found = procs_.find(procId);
  // The procedure must belong to the device named; an identifier alone does not suffice.
  if (found == procs_.end() || found->second->device != device) return kAudioHardwareBadDeviceError;
  IOProc& proc = *found->second;
  // A repeated start succeeds without a second stream and without being counted again in
  // runningProcs, which one stop could not undo.
  if (proc.running) return kAudioHardwareNoError;
  Aggregate* aggregate = nullptr;
  if (const auto it = aggregates_.find(device); it != aggregates_.end()) aggregate = it->second.get();
  // Catches a procedure whose aggregate device was destroyed after the procedure was created.
  if (inRange(device, kPwAggregateObjectBase) && !aggregate) return kAudioHardwareBadDeviceError;

  proc.stream = PwCaptureStream::create(graph_, proc.settings, proc.block);
  if (!proc.stream || !proc.stream->start()) {
    proc.stream.reset();
    return kAudioHardwareUnspecifiedError;
  }
  // The outcome of the wait is not needed: a stream still connecting after two seconds fails the
  // state test below.
  graph_.waitUntil([&] { return proc.stream->state() != PW_STREAM_STATE_CONNECTING; }, kCreateTimeout);
  const pw_stream_state state = proc.stream->state();
  // Paused is a success too: the stream is connected and merely has no data flowing yet.
  if (state != PW_STREAM_STATE_PAUSED && state != PW_STREAM_STATE_STREAMING) {
    proc.stream.reset();
    return kAudioHardwareUnspecifiedError;
  }
  // Set only after every failure exit, so a failed start leaves neither a running mark nor a
  // raised count.
  proc.running = true;
  // The tapped streams are routed only once a reader is in place. A second procedure raises the
  // count from 1 to 2 and leaves the routing as it is.
  if (aggregate && aggregate->runningProcs++ == 0) aggregate->routing->start();
  return kAudioHardwareNoError;
}

// The caller holds the graph's lock. Calling this for a stopped procedure does nothing, which
// keeps the count from being lowered twice for one start.
void PipewireAudioHardware::stopProc(IOProc& proc) {
  if (!proc.running) return;
  proc.running = false;
  if (proc.stream) proc.stream->stop();
  const auto aggregate = aggregates_.find(proc.device);
  // A plain input device has no aggregate entry and needs only its stream stopped. For an
  // aggregate the routing stops with the last reader: from 2 to 1 it runs on, from 1 to 0 it ends.
  if (aggregate != aggregates_.end() && --aggregate->second->runningProcs == 0 && aggregate->second->routing)
    aggregate->second->routing->stop();
}

OSStatus PipewireAudioHardware::deviceStop(AudioObjectID device, AudioDeviceIOProcID procId) {
  PipewireGraph::Lock lock(graph_);
  const auto found = procs_.find(procId);
  if (found == procs_.end() || found->second->device != device) return kAudioHardwareBadDeviceError;
  // Stopping a procedure that is not running succeeds as well. The procedure stays registered and
  // can be started again.
  stopProc(*found->second);
  return kAudioHardwareNoError;
}

OSStatus PipewireAudioHardware::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procId) {
  // Declared outside the locked scope so that the procedure can outlive the lock.
  std::unique_ptr<IOProc> proc;
  {
    PipewireGraph::Lock lock(graph_);
    const auto found = procs_.find(procId);
    if (found == procs_.end() || found->second->device != device) return kAudioHardwareBadDeviceError;
    stopProc(*found->second);
    // The stream belongs to the graph's loop and so is destroyed while the lock is held, before
    // the block that it was given goes.
    found->second->stream.reset();
    proc = std::move(found->second);
    procs_.erase(found);
  }
  // The block, and what it holds, go outside the loop's lock.
  proc.reset();
  return kAudioHardwareNoError;
}
