#include "platform/pulse/pulse_lifecycle.h"

#include <unistd.h>

#include <cmath>

#include "base/stop_flag.h"
#include "platform/linux/client_identity.h"
#include "platform/linux/pid_claim.h"
#include "platform/pulse/pulse_capture_stream.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_monitor_mix.h"
#include "platform/pulse/pulse_objects.h"
#include "platform/pulse/pulse_tap_guardian.h"
#include "platform/pulse/pulse_tap_routing.h"
#include "platform/taps.h"

namespace {

// What a monitor stream holds before it is added to the capture, and at most: the capture
// hears the tapped inputs this much after the clock (the server's cycles deliver the clock and
// the monitors in no fixed order), and never falls further behind than the backlog.
constexpr std::uint32_t kMonitorMarginMs = 30;
constexpr std::uint32_t kMonitorBacklogMs = 250;
constexpr int kTapSinkNameAttempts = 4;

// The I/O block of a tap whose inputs are recorded on their monitors: each block of the clock
// (the tap sink's monitor, silent) gets their sum added.
AudioDeviceIOBlock mixingBlock(AudioDeviceIOBlock block, std::shared_ptr<PaMonitorMix> mix) {
  return [block = std::move(block), mix = std::move(mix), samples = std::vector<float>()](
             const AudioTimeStamp* now, const AudioBufferList* input, const AudioTimeStamp* inputTime,
             AudioBufferList* output, const AudioTimeStamp* outputTime) mutable {
    const AudioBuffer& clock = input->mBuffers[0];
    const auto* data = static_cast<const float*>(clock.mData);
    samples.assign(data, data + clock.mDataByteSize / sizeof(float));
    mix->mixInto(samples.data(), samples.size() / mix->channels());
    AudioBufferList mixed = *input;
    mixed.mBuffers[0].mData = samples.data();
    block(now, &mixed, inputTime, output, outputTime);
  };
}

}  // namespace

struct PaLifecycle::Aggregate {
  AggregateDeviceDescription description;
  std::string sinkName;  // the tap sink's (tapSinkName)
  double rate = kPaDefaultRate;
  std::uint32_t sinkModule = kPaNoIndex;  // the tap sink's
  std::unique_ptr<PaTapRouting> routing;
  std::shared_ptr<PaMonitorMix> mix;  // where the tapped inputs' monitors are recorded
  int runningProcs = 0;
  bool routingBusy = false;  // a thread is inside routing (withRouting)
};

struct PaLifecycle::IOProc {
  AudioObjectID device = 0;
  AudioDeviceIOBlock block;
  PaCaptureSettings settings;
  std::unique_ptr<PaCaptureStream> stream;
  bool running = false;
};

PaLifecycle::PaLifecycle(PaConnection& connection, PaTapGuardian* guardian, std::string ownIdentity)
    : connection_(connection),
      guardian_(guardian),
      ownIdentity_(std::move(ownIdentity)),
      taps_(kTapObjectBase),
      aggregates_(kAggregateObjectBase) {
  // Sink inputs that appear while a tap runs join it, and tapped ones that a user moves
  // elsewhere come back (the router moves them).
  connection_.setSinkInputListener([this](std::uint32_t) {
    connection_.assertLocked();  // on the loop thread
    newInputs_ = true;
    connection_.wake();
  });
}

PaLifecycle::~PaLifecycle() {
  connection_.setSinkInputListener(nullptr);
  // The router thread reads this object: it ends first.
  routerQuit_ = true;
  connection_.wake();
  while (routerRunning_) connection_.waitForEvent();
}

OSStatus PaLifecycle::readTap(AudioObjectID object, AudioObjectPropertySelector selector, PropertyValue* value) const {
  return readTapObject(taps_, object, selector, value);
}

OSStatus PaLifecycle::readAggregate(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    PropertyValue* value) const {
  const Aggregate* aggregate = findObject(aggregates_, object);
  if (!aggregate) return kAudioHardwareBadObjectError;
  return readAggregateDevice(aggregate->description, aggregate->rate, address, value);
}

// ---- taps and aggregate devices --------------------------------------------------------

OSStatus PaLifecycle::createProcessTap(const TapDescription& description,
                                       const std::vector<std::int32_t>& ownApplications, AudioObjectID* outTap) {
  // Only a sandboxed client is refused moves (pipewire-pulse grants a Flatpak client no write
  // access to the graph); outside one, asking would cost a capture's start a stream and a move.
  if (!moves_) moves_ = ownSandbox().sandboxed() ? askStreamMoves(connection_) : PaStreamMoves::allowed;
  // A muted tap needs its processes' streams moved away from where they play.
  if (chooseTapRoute(description.muteBehavior != kCATapUnmuted, *moves_) == PaTapRoute::refuse)
    return kAudioDevicePermissionsError;
  return createTapObject(taps_, description, serverRate(connection_.mirror()), ownApplications, outTap);
}

void PaLifecycle::sweepDeadTaps() {
  // Whether an owner lives is read from /proc on a copy of the state, without the lock.
  const PaMirror state = connection_.mirror();
  std::vector<std::uint32_t> dead;
  connection_.withoutLock([&] {
    dead = modulesToSweep(state, tapSinkPrefix(), [](std::string_view owner) { return processIdentityAlive(owner); });
  });
  for (std::uint32_t module : dead) connection_.unloadModule(module);
}

OSStatus PaLifecycle::createAggregateDevice(const AggregateDeviceDescription& description, AudioObjectID* outDevice) {
  if (!outDevice || description.uid.empty()) return kAudioHardwareUnspecifiedError;
  const ProcessTap* tap = tapOfDevice(taps_, description);
  if (!tap) return kAudioHardwareBadObjectError;
  sweepDeadTaps();

  auto aggregate = std::make_unique<Aggregate>();
  aggregate->description = description;
  aggregate->rate = tap->rate;
  const std::string& owner = ownIdentity_;
  const auto rate = static_cast<std::uint32_t>(std::lround(tap->rate));
  // A free name of the few the server's device memory may keep; another run may take the same
  // one at the same moment, and the server then refuses the second sink.
  std::optional<std::uint32_t> sink;
  std::vector<std::string> refused;
  for (int attempt = 0; attempt < kTapSinkNameAttempts && !sink; ++attempt) {
    aggregate->sinkName = freeTapSinkName(connection_.mirror(), tapSinkPrefix(), refused);
    sink = loadGuardedModule(connection_, guardian_, "module-null-sink",
                             tapSinkArguments(aggregate->sinkName, description.name, rate, owner));
    refused.push_back(aggregate->sinkName);
  }
  if (!sink) return kAudioHardwareUnspecifiedError;
  aggregate->sinkModule = *sink;
  const PaTapRoute route = chooseTapRoute(tap->selection.muted, moves_.value_or(PaStreamMoves::unknown));
  if (route == PaTapRoute::recordMonitors)
    aggregate->mix = std::make_shared<PaMonitorMix>(2, rate * kMonitorMarginMs / 1000, rate * kMonitorBacklogMs / 1000);
  aggregate->routing = std::make_unique<PaTapRouting>(connection_, guardian_, tap->selection, aggregate->sinkName,
                                                      description.name, rate, owner, route, aggregate->mix);
  *outDevice = addObject(aggregates_, std::move(aggregate));
  return kAudioHardwareNoError;
}

OSStatus PaLifecycle::destroyAggregateDevice(AudioObjectID device) {
  if (!findObject(aggregates_, device)) return kAudioHardwareBadObjectError;
  for (auto& [id, proc] : procs_.byId)
    if (proc->device == device) stopProc(*proc);
  // Stopped once the router is out of it (the routing of a device that never ran has nothing
  // to undo), then out of the table with no wait in between: the router never meets a device
  // half taken apart, and never routes for one that is gone.
  withRouting(device, RoutingStep::stop);
  const std::unique_ptr<Aggregate> aggregate = takeObject(aggregates_, device);
  aggregate->routing.reset();  // stopped already: nothing more to wait for
  unloadGuardedModule(connection_, guardian_, aggregate->sinkModule);
  if (aggregates_.byId.empty() && guardian_) guardian_->standDown();
  return kAudioHardwareNoError;
}

OSStatus PaLifecycle::destroyProcessTap(AudioObjectID tap) {
  return takeObject(taps_, tap) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

// ---- I/O procedures --------------------------------------------------------------------

OSStatus PaLifecycle::createIOProcIDWithBlock(AudioDeviceIOProcID* outProcId, AudioObjectID device,
                                              AudioDeviceIOBlock block) {
  if (!outProcId || !block) return kAudioHardwareUnspecifiedError;
  auto proc = std::make_unique<IOProc>();
  proc->device = device;
  proc->block = std::move(block);
  if (const Aggregate* aggregate = findObject(aggregates_, device)) {
    proc->settings.source = aggregate->sinkName + ".monitor";
    proc->settings.rate = static_cast<std::uint32_t>(std::lround(aggregate->rate));
    proc->settings.channels = 2;
  } else if (inObjectRange(device, kDeviceObjectBase)) {
    const PaMirror& mirror = connection_.mirror();
    const PaSource* source = inputSourceOfObject(mirror, device);
    if (!source) return kAudioHardwareBadObjectError;
    proc->settings.source = source->name;
    proc->settings.rate = source->rate > 0 ? source->rate : serverRate(mirror);
    proc->settings.channels = source->channels;
    if (proc->settings.channels == 0) return kAudioHardwareBadDeviceError;
  } else {
    return kAudioHardwareBadObjectError;
  }
  *outProcId = addObject(procs_, std::move(proc));
  return kAudioHardwareNoError;
}

void PaLifecycle::runRouter() {
  PaConnection::Lock lock(connection_);
  for (;;) {
    while (!newInputs_ && !routerQuit_) connection_.waitForEvent();
    if (routerQuit_) break;
    newInputs_ = false;
    // The table can change while a routing waits for the server: walk a copy of its ids.
    std::vector<AudioObjectID> devices;
    for (const auto& [id, aggregate] : aggregates_.byId) devices.push_back(id);
    for (AudioObjectID device : devices) withRouting(device, RoutingStep::routeNewInputs);
  }
  routerRunning_ = false;
  connection_.wake();
}

bool PaLifecycle::withRouting(AudioObjectID device, RoutingStep step) {
  for (;;) {
    Aggregate* aggregate = findObject(aggregates_, device);
    if (!aggregate) return false;
    if (!aggregate->routingBusy) {
      aggregate->routingBusy = true;
      PaTapRouting& routing = *aggregate->routing;
      switch (step) {
        case RoutingStep::start: routing.start(); break;
        case RoutingStep::routeNewInputs: routing.routeNewInputs(); break;
        case RoutingStep::stop: routing.stop(); break;
      }
      // Still there: only the main thread destroys a device, and never one that is busy.
      aggregate->routingBusy = false;
      connection_.wake();  // whoever waits to go in
      return true;
    }
    connection_.waitForEvent();
  }
}

OSStatus PaLifecycle::deviceStart(AudioObjectID device, AudioDeviceIOProcID procId) {
  IOProc* found = procOfDevice(procs_, procId, device);
  if (!found) return kAudioHardwareBadDeviceError;
  IOProc& proc = *found;
  if (proc.running) return kAudioHardwareNoError;
  Aggregate* aggregate = findObject(aggregates_, device);
  if (inObjectRange(device, kAggregateObjectBase) && !aggregate) return kAudioHardwareBadDeviceError;

  proc.stream = PaCaptureStream::start(
      connection_, proc.settings, aggregate && aggregate->mix ? mixingBlock(proc.block, aggregate->mix) : proc.block);
  if (!proc.stream) return kAudioHardwareUnspecifiedError;
  proc.running = true;
  if (aggregate && aggregate->runningProcs++ == 0) {
    connection_.restartSink(aggregate->sinkName);
    withRouting(device, RoutingStep::start);
    if (!routerStarted_) {
      routerStarted_ = true;
      routerRunning_ = true;
      startBackgroundThread([this] { runRouter(); });
    }
  }
  return kAudioHardwareNoError;
}

void PaLifecycle::stopProc(IOProc& proc) {
  if (!proc.running) return;
  proc.running = false;
  proc.stream.reset();
  Aggregate* aggregate = findObject(aggregates_, proc.device);
  if (aggregate && --aggregate->runningProcs == 0) withRouting(proc.device, RoutingStep::stop);
  // The server's stream memory keeps nothing of our streams once they are gone (the loopbacks
  // of a route go with it above).
  if (connection_.isConnected()) connection_.forgetStreamMemory(ownStreamMemoryName());
}

OSStatus PaLifecycle::deviceStop(AudioObjectID device, AudioDeviceIOProcID procId) {
  IOProc* proc = procOfDevice(procs_, procId, device);
  if (!proc) return kAudioHardwareBadDeviceError;
  stopProc(*proc);
  return kAudioHardwareNoError;
}

OSStatus PaLifecycle::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procId) {
  std::unique_ptr<IOProc> proc;
  {
    PaConnection::Lock lock(connection_);
    IOProc* found = procOfDevice(procs_, procId, device);
    if (!found) return kAudioHardwareBadDeviceError;
    stopProc(*found);
    proc = takeObject(procs_, procId);
  }
  // The block, and what it holds, go outside the loop's lock.
  proc.reset();
  return kAudioHardwareNoError;
}
