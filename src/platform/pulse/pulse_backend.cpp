#include "platform/pulse/pulse_backend.h"

#include <unistd.h>

#include <cmath>

#include "base/stop_flag.h"
#include "platform/linux/client_identity.h"
#include "platform/linux/monotonic_clock.h"
#include "platform/linux/pid_claim.h"
#include "platform/object_ids.h"
#include "platform/pulse/pulse_capture_stream.h"
#include "platform/pulse/pulse_monitor_mix.h"
#include "platform/pulse/pulse_objects.h"
#include "platform/pulse/pulse_tap_guardian.h"
#include "platform/pulse/pulse_tap_routing.h"

namespace {

// What a stream that follows the leader of a tap's mix holds before it is added, and at most:
// the capture hears it this much after the leader (the server's cycles of different sinks
// deliver in no fixed order), and never falls further behind than the backlog. When a leading
// monitor lapses: paMixLapseFrames.
constexpr std::uint32_t kMonitorMarginMs = 30;
constexpr std::uint32_t kMonitorBacklogMs = 250;
constexpr int kTapSinkNameAttempts = 4;

// The mix's blocks, as the capture's I/O block takes them.
PaMonitorMix::Output mixIntoBlock(AudioDeviceIOBlock block, std::uint32_t channels) {
  return [block = std::move(block), channels, sampleTime = 0.0](const float* samples, std::size_t frames) mutable {
    AudioBufferList input{};
    input.mNumberBuffers = 1;
    input.mBuffers[0].mNumberChannels = channels;
    input.mBuffers[0].mData = const_cast<float*>(samples);
    input.mBuffers[0].mDataByteSize = static_cast<std::uint32_t>(frames * channels * sizeof(float));
    AudioBufferList output{};
    const AudioTimeStamp now{sampleTime, monotonicNanoseconds()};
    block(&now, &input, &now, &output, &now);
    sampleTime += static_cast<double>(frames);
  };
}

}  // namespace

struct PaBackend::Aggregate {
  std::string sinkName;                   // the tap sink's (tapSinkName)
  std::uint32_t sinkModule = kPaNoIndex;  // the tap sink's
  std::unique_ptr<PaTapRouting> routing;
  std::shared_ptr<PaMonitorMix> mix;  // where the tapped inputs' monitors are recorded
  bool routingBusy = false;           // a thread is inside routing (withRouting)
};

struct PaBackend::IOProc {
  PaCaptureSettings settings;
  std::unique_ptr<PaCaptureStream> stream;
};

const BackendOps PaBackend::kOps = {
    &PaBackend::lock,
    &PaBackend::unlock,
    &PaBackend::processObjectsOp,
    &PaBackend::readServerObject,
    false,  // the program's own converter is the better one (the server's speex folds bands back)
    &PaBackend::admitTap,
    &PaBackend::makeAggregate,
    &PaBackend::stopAggregate,
    &PaBackend::releaseAggregate,
    &PaBackend::retap,
    &PaBackend::makeProc,
    &PaBackend::startProc,
    &PaBackend::stopProc,
    &PaBackend::shutdown,
    &PaBackend::addListener,
    &PaBackend::removeListener,
};

namespace {

// What /proc says of this process, read once and before the loop's lock.
std::string ownIdentity() {
  (void)ownSandbox();
  return processIdentityText(::getpid());
}

}  // namespace

PaBackend::PaBackend(PaConnection& connection, PaTapGuardian* guardian)
    : connection_(connection), guardian_(guardian), ownIdentity_(ownIdentity()), core_(kOps, this) {
  PaConnection::Lock lock(connection_);
  connection_.setLostListener([this] {
    connection_.assertLocked();  // on the loop thread
    PaServerNews news;
    news.serverLost = true;
    listeners_.tell(news);
  });
  connection_.setSourceRemovedListener([this](std::uint32_t source) {
    connection_.assertLocked();  // on the loop thread
    PaServerNews news;
    news.sourceRemoved = source;
    listeners_.tell(news);
  });
  connection_.setMirrorListener([this](const PaMirror& mirror) {
    connection_.assertLocked();  // by the thread that fetched it, which holds the lock
    PaServerNews news;
    news.mirror = &mirror;
    listeners_.tell(news);
  });
  // Sink inputs that appear while a tap runs join it, and tapped ones that a user moves
  // elsewhere come back (the router moves them).
  connection_.setSinkInputListener([this](std::uint32_t) {
    connection_.assertLocked();  // on the loop thread
    newInputs_ = true;
    connection_.wake();
  });
}

void PaBackend::lock(void* self) { static_cast<PaBackend*>(self)->connection_.lock(); }
void PaBackend::unlock(void* self) { static_cast<PaBackend*>(self)->connection_.unlock(); }

void PaBackend::shutdown(void* self) {
  PaBackend& backend = *static_cast<PaBackend*>(self);
  PaConnection& connection = backend.connection_;
  connection.setLostListener(nullptr);
  connection.setSourceRemovedListener(nullptr);
  connection.setMirrorListener(nullptr);
  connection.setSinkInputListener(nullptr);
  // The router thread reads the core's tables: it ends first.
  backend.routerQuit_ = true;
  connection.wake();
  while (backend.routerRunning_) connection.waitForEvent();
}

// ---- properties ------------------------------------------------------------------------

bool PaBackend::processObjectsOp(void* self, std::optional<std::uint64_t> known, ProcessObjectsNow* now) {
  PaConnection& connection = static_cast<PaBackend*>(self)->connection_;
  PaMirror state;
  std::uint32_t own = 0;
  {
    PaConnection::Lock lock(connection);
    const PaMirror& mirror = connection.freshMirror();
    now->generation = connection.generation();
    // Generation 0: the server's state was never fetched.
    if (known == now->generation && now->generation != 0) return false;
    state = mirror;
    own = connection.ownClientIndex();
  }
  // /proc is read on the copy, without holding up the loop.
  const PaClientProcesses clients = paClientProcesses(state, connection.clientIdentities());
  now->processes = paProcessObjects(state, own, pidInTable(clients));
  return true;
}

std::map<std::int32_t, ProcWorkspace::AudioClientProcess> PaBackend::audioClients() {
  return audioClientTable(core_.processObjects());
}

OSStatus PaBackend::readServerObject(void* self, AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     PropertyValue* value) {
  const PaMirror& mirror = static_cast<PaBackend*>(self)->connection_.freshMirror();
  if (object == kAudioObjectSystemObject) return readSystemObject(mirror, address.mSelector, value);
  if (inObjectRange(object, kDeviceObjectBase)) return readDeviceObject(mirror, object, address, value);
  return kAudioHardwareBadObjectError;
}

OSStatus PaBackend::addListener(void* self, AudioObjectID object, const AudioObjectPropertyAddress& address,
                                AudioObjectPropertyListenerBlock listener, AudioObjectPropertyListenerID* outListener) {
  PaBackend& backend = *static_cast<PaBackend*>(self);
  PaConnection& connection = backend.connection_;
  PaServerNews now;
  now.serverLost = !connection.isConnected();
  // With the server gone the mirror stands still: that is the other listener's news.
  if (!now.serverLost) {
    const PaMirror& mirror = connection.freshMirror();
    if (connection.generation() > 0) now.mirror = &mirror;
  }
  return backend.listeners_.add(object, address, std::move(listener), outListener, now);
}

OSStatus PaBackend::removeListener(void* self, AudioObjectPropertyListenerID listener) {
  return static_cast<PaBackend*>(self)->listeners_.remove(listener);
}

// ---- taps and aggregate devices --------------------------------------------------------

OSStatus PaBackend::admitTap(void* self, const TapDescription& description, double* rate) {
  PaBackend& backend = *static_cast<PaBackend*>(self);
  // Only a sandboxed client is refused moves (pipewire-pulse grants a Flatpak client no write
  // access to the graph); outside one, asking would cost a capture's start a stream and a move.
  if (!backend.moves_)
    backend.moves_ = ownSandbox().sandboxed() ? askStreamMoves(backend.connection_) : PaStreamMoves::allowed;
  // A muted tap needs its processes' streams moved away from where they play.
  if (chooseTapRoute(description.muteBehavior != kCATapUnmuted, *backend.moves_) == PaTapRoute::refuse)
    return kAudioDevicePermissionsError;
  *rate = serverRate(backend.connection_.freshMirror());
  return kAudioHardwareNoError;
}

void PaBackend::sweepDeadTaps() {
  // Whether an owner lives is read from /proc on a copy of the state, without the lock.
  const PaMirror state = connection_.freshMirror();
  std::vector<std::uint32_t> dead;
  connection_.withoutLock([&] {
    dead = modulesToSweep(state, tapSinkPrefix(), [](std::string_view owner) { return processIdentityAlive(owner); });
  });
  for (std::uint32_t module : dead) connection_.unloadModule(module);
}

OSStatus PaBackend::makeAggregate(void* self, CoreAggregate& aggregate) {
  PaBackend& backend = *static_cast<PaBackend*>(self);
  PaConnection& connection = backend.connection_;
  backend.sweepDeadTaps();
  auto parts = std::make_shared<Aggregate>();
  const std::string& owner = backend.ownIdentity_;
  const auto rate = static_cast<std::uint32_t>(std::lround(aggregate.tap.rate));
  // A free name of the few the server's device memory may keep; another run may take the same
  // one at the same moment, and the server then refuses the second sink.
  std::optional<std::uint32_t> sink;
  std::vector<std::string> refused;
  for (int attempt = 0; attempt < kTapSinkNameAttempts && !sink; ++attempt) {
    parts->sinkName = freeTapSinkName(connection.freshMirror(), tapSinkPrefix(), refused);
    sink = loadGuardedModule(connection, backend.guardian_, "module-null-sink",
                             tapSinkArguments(parts->sinkName, aggregate.description.name, rate, owner));
    refused.push_back(parts->sinkName);
  }
  if (!sink) return kAudioHardwareUnspecifiedError;
  parts->sinkModule = *sink;
  const PaTapRoute route =
      chooseTapRoute(aggregate.tap.selection.muted, backend.moves_.value_or(PaStreamMoves::unknown));
  if (route == PaTapRoute::recordMonitors || route == PaTapRoute::monitorOrMove)
    parts->mix = std::make_shared<PaMonitorMix>(2, rate * kMonitorMarginMs / 1000, rate * kMonitorBacklogMs / 1000,
                                                paMixLapseFrames(rate, kPaMixClockIdleFragmentMs));
  parts->routing =
      std::make_unique<PaTapRouting>(connection, backend.guardian_, aggregate.tap.selection, parts->sinkName,
                                     aggregate.description.name, rate, owner, route, parts->mix);
  aggregate.parts = std::move(parts);
  return kAudioHardwareNoError;
}

void PaBackend::stopAggregate(void* self, AudioObjectID device) {
  // Stopped once the router is out of it (the routing of a device that never ran has nothing
  // to undo); the core takes it out of its table with no wait in between: the router never
  // meets a device half taken apart, and never routes for one that is gone.
  static_cast<PaBackend*>(self)->withRouting(device, RoutingStep::stop);
}

void PaBackend::releaseAggregate(void* self, CoreAggregate& aggregate) {
  PaBackend& backend = *static_cast<PaBackend*>(self);
  auto& parts = partsOf<Aggregate>(aggregate.parts);
  parts.routing.reset();  // stopped already: nothing more to wait for
  unloadGuardedModule(backend.connection_, backend.guardian_, parts.sinkModule);
  if (backend.core_.aggregateIds().empty() && backend.guardian_) backend.guardian_->standDown();
}

void PaBackend::retap(void* self, AudioObjectID device, CoreAggregate&) {
  static_cast<PaBackend*>(self)->withRouting(device, RoutingStep::select);
}

// ---- I/O procedures --------------------------------------------------------------------

OSStatus PaBackend::makeProc(void* self, CoreIOProc& proc, const CoreAggregate* aggregate) {
  PaConnection& connection = static_cast<PaBackend*>(self)->connection_;
  auto parts = std::make_shared<IOProc>();
  PaCaptureSettings& settings = parts->settings;
  if (aggregate) {
    settings.source = partsOf<Aggregate>(aggregate->parts).sinkName + ".monitor";
    settings.rate = static_cast<std::uint32_t>(std::lround(aggregate->rate));
    settings.channels = 2;
    if (partsOf<Aggregate>(aggregate->parts).mix) settings.fragmentMs = kPaMixClockIdleFragmentMs;
  } else {
    const PaMirror& mirror = connection.freshMirror();
    const PaSource* source = inputSourceOfObject(mirror, proc.device);
    if (!source) return kAudioHardwareBadObjectError;
    settings.source = source->name;
    settings.rate = source->rate > 0 ? source->rate : serverRate(mirror);
    settings.channels = source->channels;
    if (settings.channels == 0) return kAudioHardwareBadDeviceError;
  }
  proc.parts = std::move(parts);
  return kAudioHardwareNoError;
}

void PaBackend::runRouter() {
  PaConnection::Lock lock(connection_);
  for (;;) {
    while (!newInputs_ && !routerQuit_) connection_.waitForEvent();
    if (routerQuit_) break;
    newInputs_ = false;
    // The table can change while a routing waits for the server: its ids are walked.
    for (AudioObjectID device : core_.aggregateIds()) withRouting(device, RoutingStep::routeNewInputs);
  }
  routerRunning_ = false;
  connection_.wake();
}

bool PaBackend::withRouting(AudioObjectID device, RoutingStep step) {
  for (;;) {
    CoreAggregate* aggregate = core_.aggregate(device);
    if (!aggregate) return false;
    auto& parts = partsOf<Aggregate>(aggregate->parts);
    if (!parts.routingBusy) {
      parts.routingBusy = true;
      PaTapRouting& routing = *parts.routing;
      switch (step) {
        case RoutingStep::start: routing.start(); break;
        case RoutingStep::routeNewInputs: routing.routeNewInputs(); break;
        case RoutingStep::stop: routing.stop(); break;
        case RoutingStep::select: routing.select(aggregate->tap.selection); break;
      }
      // Still there: the core destroys a device only after its stop, which waits its turn.
      parts.routingBusy = false;
      connection_.wake();  // whoever waits to go in
      return true;
    }
    connection_.waitForEvent();
  }
}

OSStatus PaBackend::startProc(void* self, CoreIOProc& proc, CoreAggregate* aggregate, bool first) {
  PaBackend& backend = *static_cast<PaBackend*>(self);
  PaConnection& connection = backend.connection_;
  auto& parts = partsOf<IOProc>(proc.parts);
  Aggregate* device = aggregate ? &partsOf<Aggregate>(aggregate->parts) : nullptr;
  const std::shared_ptr<PaMonitorMix> mix = device ? device->mix : nullptr;
  // A mix has one clock and one output: one I/O procedure at a time.
  if (mix && !first) return kAudioHardwareIllegalOperationError;
  if (mix) mix->setOutput(mixIntoBlock(proc.block, mix->channels()));
  parts.stream = PaCaptureStream::start(connection, parts.settings, mix ? pushingInto(mix, kPaMixClock) : proc.block);
  if (!parts.stream) {
    if (mix) mix->setOutput(nullptr);
    return kAudioHardwareUnspecifiedError;
  }
  if (mix) device->routing->setClock(parts.stream.get());
  if (device && first) {
    const std::string sinkName = device->sinkName;  // the device stays, but not this reference across waits
    connection.restartSink(sinkName);
    backend.withRouting(proc.device, RoutingStep::start);
    if (!backend.routerStarted_) {
      backend.routerStarted_ = true;
      backend.routerRunning_ = true;
      startBackgroundThread([&backend] { backend.runRouter(); });
    }
  }
  return kAudioHardwareNoError;
}

void PaBackend::stopProc(void* self, CoreIOProc& proc, CoreAggregate* aggregate, bool last) {
  PaBackend& backend = *static_cast<PaBackend*>(self);
  PaConnection& connection = backend.connection_;
  partsOf<IOProc>(proc.parts).stream.reset();
  // The monitors run until the routing stops: nothing of theirs reaches the stopped block.
  if (auto* device = aggregate ? &partsOf<Aggregate>(aggregate->parts) : nullptr; device && device->mix) {
    device->mix->setOutput(nullptr);
    device->routing->setClock(nullptr);
  }
  if (aggregate && last) backend.withRouting(proc.device, RoutingStep::stop);
  // The server's stream memory keeps nothing of our streams once they are gone (the loopbacks
  // of a route go with it above).
  if (connection.isConnected()) connection.forgetStreamMemory(ownStreamMemoryName());
}
