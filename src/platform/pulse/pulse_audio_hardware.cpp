#include "platform/pulse/pulse_audio_hardware.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/host_bundle_id.h"
#include "base/stop_flag.h"
#include "platform/linux/pid_claim.h"
#include "platform/linux/process_identity.h"
#include "platform/linux/small_files.h"
#include "platform/pulse/pulse_record_stream.h"
#include "platform/pulse/pulse_server.h"
#include "platform/pulse/pulse_tap_guardian.h"

namespace {

constexpr std::uint32_t kAudioFormatLinearPCM = fourCharCode("lpcm");
constexpr std::uint32_t kAudioFormatFlagIsFloat = 1u << 0;
constexpr std::uint32_t kAudioFormatFlagIsPacked = 1u << 3;
// What a loopback asks of the server (it grants no less than its sink and source allow): the
// listener hears a tapped application this much later, plus what the server adds (about 15 ms
// more on null sinks).
constexpr std::uint32_t kLoopbackLatencyMs = 5;

bool inRange(AudioObjectID object, AudioObjectID base) { return object > base && object < base + kPaObjectRangeSize; }

AudioStreamBasicDescription tapFormat(double rate) {
  AudioStreamBasicDescription format;
  format.mSampleRate = rate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  format.mBytesPerPacket = 2 * sizeof(float);
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = 2 * sizeof(float);
  format.mChannelsPerFrame = 2;
  format.mBitsPerChannel = 32;
  return format;
}

std::string tapSinkPrefix() { return std::string(HostBundleId) + ".tap."; }

// A client's pid: the one it declares, believed only for a live process of this user that
// is not the server.
std::optional<std::int32_t> clientPid(const PaClient& client) {
  const auto pid = believedPidClaim(paPropText(client.props, "application.process.id"), ::getuid(),
                                    [](std::int32_t p) { return procProcessOwner(p); });
  if (!pid || runsSoundSystem(*pid)) return std::nullopt;
  return pid;
}

template <typename T>
void putScalar(std::vector<std::uint8_t>& bytes, const T& value) {
  bytes.resize(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
}

void putIds(std::vector<std::uint8_t>& bytes, const std::vector<AudioObjectID>& ids) {
  bytes.resize(ids.size() * sizeof(AudioObjectID));
  if (!ids.empty()) std::memcpy(bytes.data(), ids.data(), bytes.size());
}

void putBufferList(std::vector<std::uint8_t>& bytes, std::uint32_t channels) {
  AudioBufferList list;
  list.mNumberBuffers = 1;
  list.mBuffers[0].mNumberChannels = channels;
  bytes.assign(audioBufferListSize(1), 0);
  std::memcpy(bytes.data(), &list, sizeof list);
}

}  // namespace

struct PulseAudioHardware::Tap {
  TapDescription description;
  bool global = false;
  bool muted = false;
  std::vector<std::int32_t> pids;
  double rate = kPaDefaultRate;
};

// The way back to one original sink: a return sink whose loopbacks play what it gets on the
// original sink (for the listener) and into the tap sink (for the capture).
struct PulseAudioHardware::Route {
  std::uint32_t originalSink = kPaNoIndex;
  std::string originalSinkName;
  std::string returnSinkName;
};

struct PulseAudioHardware::Aggregate {
  AggregateDeviceDescription description;
  Tap tap;
  std::string owner;
  std::vector<std::uint32_t> modules;  // in the order loaded; the tap sink's first
  std::vector<Route> routes;
  std::map<std::uint32_t, std::string> moved;  // sink input, the sink it came from
  int runningProcs = 0;
  bool routing = false;
};

struct PulseAudioHardware::IOProc {
  AudioObjectID device = 0;
  AudioDeviceIOBlock block;
  PaRecordSettings settings;
  std::unique_ptr<PulseRecordStream> stream;
  bool running = false;
};

PulseAudioHardware::PulseAudioHardware(PulseServer& server, PulseTapGuardian* guardian)
    : server_(server), guardian_(guardian) {
  PulseServer::Lock lock(server_);
  // Sink inputs that appear while a tap runs join it (the router moves them).
  server_.setSinkInputListener([this](std::uint32_t) {
    newInputs_ = true;
    server_.wake();
  });
  server_.setLostListener([this] {
    PaLoss loss;
    loss.serverLost = true;
    listeners_.tell(loss);
  });
  server_.setSourceRemovedListener([this](std::uint32_t source) {
    PaLoss loss;
    loss.sourceRemoved = source;
    listeners_.tell(loss);
  });
  server_.setSnapshotListener([this](const PaSnapshot& snapshot) {
    PaLoss loss;
    loss.snapshot = &snapshot;
    listeners_.tell(loss);
  });
}

PulseAudioHardware::~PulseAudioHardware() {
  PulseServer::Lock lock(server_);
  server_.setSinkInputListener(nullptr);
  server_.setLostListener(nullptr);
  server_.setSourceRemovedListener(nullptr);
  server_.setSnapshotListener(nullptr);
}

const std::vector<PaProcess>& PulseAudioHardware::processes() {
  const PaSnapshot& snapshot = server_.snapshot();
  if (processesOf_ != server_.snapshotNumber() || server_.snapshotNumber() == 0) {
    processes_ = paProcessObjects(snapshot, server_.ownClientIndex(), clientPid);
    processesOf_ = server_.snapshotNumber();
    // The app ids nobody claimed come from /proc, from one walk of the cgroups.
    const bool anyUnclaimed =
        std::any_of(processes_.begin(), processes_.end(), [](const PaProcess& p) { return p.appId.empty(); });
    const CgroupMembership cgroups = anyUnclaimed ? readCgroupMembership() : CgroupMembership{};
    for (PaProcess& process : processes_)
      if (process.appId.empty()) process.appId = appIdForPid(process.pid, "/proc", &cgroups);
  }
  return processes_;
}

std::map<std::int32_t, std::string> PulseAudioHardware::audioClients() {
  std::map<std::int32_t, std::string> clients;
  PulseServer::Lock lock(server_);
  for (const PaProcess& process : processes()) clients.emplace(process.pid, process.appId);
  return clients;
}

std::map<std::int32_t, std::string> PulseAudioHardware::clientNames() {
  std::map<std::int32_t, std::string> names;
  PulseServer::Lock lock(server_);
  for (const auto& [index, client] : server_.snapshot().clients) {
    const std::string_view name = paPropText(client.props, "application.name");
    if (index == server_.ownClientIndex() || name.empty()) continue;
    if (const auto pid = clientPid(client)) names.emplace(*pid, std::string(name));
  }
  return names;
}

// ---- properties ------------------------------------------------------------------------

OSStatus PulseAudioHardware::read(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  PropertyValue* value) {
  const AudioObjectPropertySelector selector = address.mSelector;
  const auto text = [&](std::string t) {
    value->isText = true;
    value->text = std::move(t);
    return kAudioHardwareNoError;
  };
  {
    PulseServer::Lock lock(server_);
    if (object == kAudioObjectSystemObject) {
      const PaSnapshot& snapshot = server_.snapshot();
      if (selector == kAudioHardwarePropertyDevices) {
        std::vector<AudioObjectID> ids;
        for (std::uint32_t index : inputSourceIndexes(snapshot)) ids.push_back(kPaSourceObjectBase + index + 1);
        putIds(value->bytes, ids);
        value->isList = true;
        return kAudioHardwareNoError;
      }
      if (selector == kAudioHardwarePropertyDefaultInputDevice) {
        const auto source = defaultInputSource(snapshot);
        putScalar<AudioObjectID>(value->bytes, source ? kPaSourceObjectBase + *source + 1 : kAudioObjectUnknown);
        return kAudioHardwareNoError;
      }
      if (selector == kAudioHardwarePropertyProcessObjectList) {
        std::vector<AudioObjectID> ids;
        for (const PaProcess& p : processes()) ids.push_back(kPaProcessObjectBase + static_cast<AudioObjectID>(p.pid));
        putIds(value->bytes, ids);
        value->isList = true;
        return kAudioHardwareNoError;
      }
      return kAudioHardwareUnknownPropertyError;
    }

    if (inRange(object, kPaSourceObjectBase)) {
      const PaSnapshot& snapshot = server_.snapshot();
      const auto it = snapshot.sources.find(object - kPaSourceObjectBase - 1);
      if (it == snapshot.sources.end() || !isInputSource(snapshot, it->second)) return kAudioHardwareBadObjectError;
      const PaSource& source = it->second;
      if (selector == kAudioDevicePropertyStreamConfiguration) {
        if (address.mScope != kAudioObjectPropertyScopeInput) return kAudioHardwareUnknownPropertyError;
        putBufferList(value->bytes, source.channels);
        value->isList = true;
        return kAudioHardwareNoError;
      }
      if (selector == kAudioObjectPropertyName)
        return text(source.description.empty() ? source.name : source.description);
      if (selector == kAudioDevicePropertyDeviceUID) return text(source.name);
      if (selector == kAudioDevicePropertyNominalSampleRate) {
        putScalar<double>(value->bytes, source.rate > 0 ? source.rate : serverRate(snapshot));
        return kAudioHardwareNoError;
      }
      return kAudioHardwareUnknownPropertyError;
    }

    if (inRange(object, kPaProcessObjectBase)) {
      const auto pid = static_cast<std::int32_t>(object - kPaProcessObjectBase);
      const std::vector<PaProcess>& all = processes();
      const auto it = std::find_if(all.begin(), all.end(), [&](const PaProcess& p) { return p.pid == pid; });
      if (it == all.end()) return kAudioHardwareBadObjectError;
      if (selector == kAudioProcessPropertyPID) {
        putScalar<std::int32_t>(value->bytes, pid);
        return kAudioHardwareNoError;
      }
      if (selector == kAudioProcessPropertyIsRunningOutput) {
        putScalar<std::uint32_t>(value->bytes, it->isRunningOutput ? 1 : 0);
        return kAudioHardwareNoError;
      }
      if (selector != kAudioProcessPropertyBundleID) return kAudioHardwareUnknownPropertyError;
      return text(it->appId);
    }
    if (inRange(object, kPaTapObjectBase)) {
      const auto tap = taps_.find(object);
      if (tap == taps_.end()) return kAudioHardwareBadObjectError;
      if (selector != kAudioTapPropertyFormat) return kAudioHardwareUnknownPropertyError;
      putScalar(value->bytes, tapFormat(tap->second->rate));
      return kAudioHardwareNoError;
    } else if (inRange(object, kPaAggregateObjectBase)) {
      const auto found = aggregates_.find(object);
      if (found == aggregates_.end()) return kAudioHardwareBadObjectError;
      const Aggregate& aggregate = *found->second;
      if (selector == kAudioObjectPropertyName) return text(aggregate.description.name);
      if (selector == kAudioDevicePropertyDeviceUID) return text(aggregate.description.uid);
      if (selector == kAudioDevicePropertyNominalSampleRate) {
        putScalar<double>(value->bytes, aggregate.tap.rate);
        return kAudioHardwareNoError;
      }
      if (selector == kAudioDevicePropertyStreamConfiguration && address.mScope == kAudioObjectPropertyScopeInput) {
        putBufferList(value->bytes, 2);
        value->isList = true;
        return kAudioHardwareNoError;
      }
      return kAudioHardwareUnknownPropertyError;
    }
    return kAudioHardwareBadObjectError;
  }
}

bool PulseAudioHardware::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  PropertyValue value;
  return read(object, address, &value) == kAudioHardwareNoError;
}

OSStatus PulseAudioHardware::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                 std::uint32_t* outSize) {
  if (!outSize) return kAudioHardwareBadPropertySizeError;
  PropertyValue value;
  if (const OSStatus status = read(object, address, &value); status != kAudioHardwareNoError) return status;
  return propertyDataSize(value, outSize);
}

OSStatus PulseAudioHardware::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             std::uint32_t* ioSize, void* outData) {
  if (!ioSize || (*ioSize > 0 && !outData)) return kAudioHardwareBadPropertySizeError;
  PropertyValue value;
  if (const OSStatus status = read(object, address, &value); status != kAudioHardwareNoError) return status;
  return copyPropertyData(value, ioSize, outData);
}

OSStatus PulseAudioHardware::getPropertyText(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             std::optional<std::string>* outText) {
  if (!outText) return kAudioHardwareBadPropertySizeError;
  PropertyValue value;
  if (const OSStatus status = read(object, address, &value); status != kAudioHardwareNoError) return status;
  return takePropertyText(value, outText);
}

// ---- taps and aggregate devices --------------------------------------------------------

OSStatus PulseAudioHardware::createProcessTap(const TapDescription& description, AudioObjectID* outTap) {
  if (!outTap) return kAudioHardwareUnspecifiedError;
  auto tap = std::make_unique<Tap>();
  tap->description = description;
  tap->global = description.kind == TapKind::stereoGlobalTapButExcludeProcesses;
  tap->muted = description.muteBehavior != kCATapUnmuted;
  for (AudioObjectID process : description.processes) {
    if (!inRange(process, kPaProcessObjectBase)) return kAudioHardwareBadObjectError;
    tap->pids.push_back(static_cast<std::int32_t>(process - kPaProcessObjectBase));
  }
  PulseServer::Lock lock(server_);
  tap->rate = serverRate(server_.snapshot());
  const AudioObjectID id = kPaTapObjectBase + nextTap_++;
  taps_[id] = std::move(tap);
  *outTap = id;
  return kAudioHardwareNoError;
}

void PulseAudioHardware::sweepDeadTaps() {
  const auto dead = modulesToSweep(server_.snapshot(), tapSinkPrefix(),
                                   [](std::string_view owner) { return processIdentityAlive(owner); });
  for (std::uint32_t module : dead) server_.unloadModule(module);
}

std::optional<std::uint32_t> PulseAudioHardware::load(Aggregate& aggregate, const std::string& module,
                                                      const std::string& arguments) {
  const auto index = server_.loadModule(module, arguments);
  if (!index) return std::nullopt;
  aggregate.modules.push_back(*index);
  if (guardian_) guardian_->moduleLoaded(*index);
  return index;
}

OSStatus PulseAudioHardware::createAggregateDevice(const AggregateDeviceDescription& description,
                                                   AudioObjectID* outDevice) {
  if (!outDevice || description.uid.empty()) return kAudioHardwareUnspecifiedError;
  PulseServer::Lock lock(server_);
  const Tap* tap = nullptr;
  for (const auto& [id, candidate] : taps_)
    if (!description.taps.empty() && candidate->description.uuid == description.taps.front().uid) tap = candidate.get();
  if (!tap) return kAudioHardwareBadObjectError;
  // Taps of runs that died without their guardian go first.
  sweepDeadTaps();

  auto aggregate = std::make_unique<Aggregate>();
  aggregate->description = description;
  aggregate->tap = *tap;
  aggregate->owner = processIdentityText(::getpid());
  const auto sink = load(*aggregate, "module-null-sink",
                         tapSinkArguments(description.uid, description.name,
                                          static_cast<std::uint32_t>(std::lround(tap->rate)), aggregate->owner));
  if (!sink) return kAudioHardwareUnspecifiedError;
  const AudioObjectID id = kPaAggregateObjectBase + nextAggregate_++;
  aggregates_[id] = std::move(aggregate);
  *outDevice = id;
  return kAudioHardwareNoError;
}

PulseAudioHardware::Route* PulseAudioHardware::routeFor(Aggregate& aggregate, std::uint32_t sink) {
  for (Route& route : aggregate.routes)
    if (route.originalSink == sink) return &route;
  const PaSnapshot& snapshot = server_.snapshot();
  const auto original = snapshot.sinks.find(sink);
  if (original == snapshot.sinks.end()) return nullptr;
  Route route;
  route.originalSink = sink;
  route.originalSinkName = original->second.name;
  route.returnSinkName = aggregate.description.uid + ".return." + std::to_string(aggregate.routes.size() + 1);
  const auto rate = static_cast<std::uint32_t>(std::lround(aggregate.tap.rate));
  if (!load(aggregate, "module-null-sink",
            tapSinkArguments(route.returnSinkName, aggregate.description.name + " return", rate, aggregate.owner)) ||
      !load(aggregate, "module-loopback",
            loopbackArguments(route.returnSinkName, route.originalSinkName, kLoopbackLatencyMs)) ||
      !load(aggregate, "module-loopback",
            loopbackArguments(route.returnSinkName, aggregate.description.uid, kLoopbackLatencyMs)))
    return nullptr;
  aggregate.routes.push_back(route);
  return &aggregate.routes.back();
}

void PulseAudioHardware::routeNewInputs(Aggregate& aggregate) {
  if (!aggregate.routing) return;
  const std::string prefix = tapSinkPrefix();
  // A copy: loading modules fetches the server's state anew.
  const PaSnapshot snapshot = server_.snapshot();
  std::vector<std::uint32_t> tapSinks;
  for (const auto& [index, sink] : snapshot.sinks)
    if (sink.name.starts_with(prefix)) tapSinks.push_back(index);
  for (const auto& [index, input] : snapshot.sinkInputs) {
    if (aggregate.moved.count(index)) continue;
    const auto process = sinkInputProcess(snapshot, input, clientPid);
    if (!tapTakesSinkInput(aggregate.tap.global, aggregate.tap.pids, process, input, tapSinks)) continue;
    const auto from = snapshot.sinks.find(input.sink);
    if (from == snapshot.sinks.end()) continue;
    std::string target = aggregate.description.uid;
    if (!aggregate.tap.muted) {
      const Route* route = routeFor(aggregate, input.sink);
      if (!route) continue;
      target = route->returnSinkName;
    }
    // The guardian hears of the move first: a kill in between still brings the input back.
    if (guardian_) guardian_->sinkInputMoved(index, from->second.name);
    if (server_.moveSinkInput(index, target)) {
      aggregate.moved[index] = from->second.name;
      if (target != aggregate.description.uid) server_.restartSink(target);
    } else if (guardian_) {
      guardian_->sinkInputMovedBack(index);
    }
  }
}

void PulseAudioHardware::unroute(Aggregate& aggregate) {
  aggregate.routing = false;
  const PaSnapshot snapshot = server_.snapshot();
  // The inputs go back before anything they pass through is unloaded.
  for (const auto& [input, sink] : aggregate.moved) {
    if (snapshot.sinkInputs.count(input)) server_.moveSinkInput(input, sink);
    if (guardian_) guardian_->sinkInputMovedBack(input);
  }
  aggregate.moved.clear();
  // Every module but the tap sink itself, newest first.
  while (aggregate.modules.size() > 1) {
    server_.unloadModule(aggregate.modules.back());
    if (guardian_) guardian_->moduleUnloaded(aggregate.modules.back());
    aggregate.modules.pop_back();
  }
  aggregate.routes.clear();
}

OSStatus PulseAudioHardware::destroyAggregateDevice(AudioObjectID device) {
  PulseServer::Lock lock(server_);
  const auto found = aggregates_.find(device);
  if (found == aggregates_.end()) return kAudioHardwareBadObjectError;
  for (auto& [id, proc] : procs_) {
    if (proc->device != device) continue;
    stopProc(*proc);
  }
  Aggregate& aggregate = *found->second;
  unroute(aggregate);
  for (std::uint32_t module : aggregate.modules) {
    server_.unloadModule(module);
    if (guardian_) guardian_->moduleUnloaded(module);
  }
  aggregates_.erase(found);
  if (aggregates_.empty() && guardian_) guardian_->standDown();
  return kAudioHardwareNoError;
}

OSStatus PulseAudioHardware::destroyProcessTap(AudioObjectID tap) {
  PulseServer::Lock lock(server_);
  return taps_.erase(tap) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

OSStatus PulseAudioHardware::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                 AudioObjectPropertyListenerBlock listener,
                                                 AudioObjectPropertyListenerID* outListener) {
  PulseServer::Lock lock(server_);
  PaLoss now;
  now.serverLost = !server_.isConnected();
  // With the server gone the snapshot stands still: that is the other listener's news.
  if (!now.serverLost) {
    const PaSnapshot& snapshot = server_.snapshot();
    if (server_.snapshotNumber() > 0) now.snapshot = &snapshot;
  }
  return listeners_.add(object, address, std::move(listener), outListener, now);
}

OSStatus PulseAudioHardware::removePropertyListener(AudioObjectID, const AudioObjectPropertyAddress&,
                                                    AudioObjectPropertyListenerID listener) {
  PulseServer::Lock lock(server_);
  return listeners_.remove(listener);
}

// ---- I/O procedures --------------------------------------------------------------------

OSStatus PulseAudioHardware::createIOProcIDWithBlock(AudioDeviceIOProcID* outProcId, AudioObjectID device,
                                                     AudioDeviceIOBlock block) {
  if (!outProcId || !block) return kAudioHardwareUnspecifiedError;
  auto proc = std::make_unique<IOProc>();
  proc->device = device;
  proc->block = std::move(block);
  PulseServer::Lock lock(server_);
  if (const auto aggregate = aggregates_.find(device); aggregate != aggregates_.end()) {
    proc->settings.source = aggregate->second->description.uid + ".monitor";
    proc->settings.rate = static_cast<std::uint32_t>(std::lround(aggregate->second->tap.rate));
    proc->settings.channels = 2;
  } else if (inRange(device, kPaSourceObjectBase)) {
    const PaSnapshot& snapshot = server_.snapshot();
    const auto source = snapshot.sources.find(device - kPaSourceObjectBase - 1);
    if (source == snapshot.sources.end() || !isInputSource(snapshot, source->second))
      return kAudioHardwareBadObjectError;
    proc->settings.source = source->second.name;
    proc->settings.rate = source->second.rate > 0 ? source->second.rate : serverRate(snapshot);
    proc->settings.channels = source->second.channels;
    if (proc->settings.channels == 0) return kAudioHardwareBadDeviceError;
  } else {
    return kAudioHardwareBadObjectError;
  }
  const AudioDeviceIOProcID id = nextProc_++;
  procs_[id] = std::move(proc);
  *outProcId = id;
  return kAudioHardwareNoError;
}

void PulseAudioHardware::runRouter() {
  PulseServer::Lock lock(server_);
  for (;;) {
    while (!newInputs_) server_.waitForEvent();
    newInputs_ = false;
    for (auto& [id, aggregate] : aggregates_) routeNewInputs(*aggregate);
  }
}

OSStatus PulseAudioHardware::deviceStart(AudioObjectID device, AudioDeviceIOProcID procId) {
  PulseServer::Lock lock(server_);
  const auto found = procs_.find(procId);
  if (found == procs_.end() || found->second->device != device) return kAudioHardwareBadDeviceError;
  IOProc& proc = *found->second;
  if (proc.running) return kAudioHardwareNoError;
  Aggregate* aggregate = nullptr;
  if (const auto it = aggregates_.find(device); it != aggregates_.end()) aggregate = it->second.get();
  if (inRange(device, kPaAggregateObjectBase) && !aggregate) return kAudioHardwareBadDeviceError;

  proc.stream = PulseRecordStream::start(server_, proc.settings, proc.block);
  if (!proc.stream) return kAudioHardwareUnspecifiedError;
  proc.running = true;
  if (aggregate && aggregate->runningProcs++ == 0) {
    server_.restartSink(aggregate->description.uid);
    aggregate->routing = true;
    routeNewInputs(*aggregate);
    if (!routerStarted_) {
      routerStarted_ = true;
      startBackgroundThread([this] { runRouter(); });
    }
  }
  return kAudioHardwareNoError;
}

void PulseAudioHardware::stopProc(IOProc& proc) {
  if (!proc.running) return;
  proc.running = false;
  proc.stream.reset();
  const auto aggregate = aggregates_.find(proc.device);
  if (aggregate != aggregates_.end() && --aggregate->second->runningProcs == 0) unroute(*aggregate->second);
}

OSStatus PulseAudioHardware::deviceStop(AudioObjectID device, AudioDeviceIOProcID procId) {
  PulseServer::Lock lock(server_);
  const auto found = procs_.find(procId);
  if (found == procs_.end() || found->second->device != device) return kAudioHardwareBadDeviceError;
  stopProc(*found->second);
  return kAudioHardwareNoError;
}

OSStatus PulseAudioHardware::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procId) {
  std::unique_ptr<IOProc> proc;
  {
    PulseServer::Lock lock(server_);
    const auto found = procs_.find(procId);
    if (found == procs_.end() || found->second->device != device) return kAudioHardwareBadDeviceError;
    stopProc(*found->second);
    proc = std::move(found->second);
    procs_.erase(found);
  }
  // The block, and what it holds, go outside the loop's lock.
  proc.reset();
  return kAudioHardwareNoError;
}
