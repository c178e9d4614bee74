/*
 * Serves property reads, taps, aggregate devices and listeners over one PulseAudio connection,
 * whose loop lock guards the shared state. The reads go through one function that picks a source
 * by object id: the cached process list, the server's mirror, or the lifecycle object that holds
 * taps and aggregates. Calls that create, start, stop or destroy are passed on to that lifecycle
 * object. News from the connection arrives through callbacks set in the constructor and is handed
 * to the listener table. The destructor takes those callbacks away before anything they use is
 * gone.
 */
#include "platform/pulse/pulse_audio_hardware.h"

#include <unistd.h>

#include "platform/linux/client_identity.h"
#include "platform/linux/pid_claim.h"
#include "platform/object_ids.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_lifecycle.h"
#include "platform/pulse/pulse_objects.h"

PaAudioHardware::PaAudioHardware(PaConnection& connection, PaTapGuardian* guardian) : connection_(connection) {
  // What /proc says of this process, read once and before the loop's lock.
  (void)ownSandbox();
  std::string ownIdentity = processIdentityText(::getpid());
  PaConnection::Lock lock(connection_);
  // The lifecycle object is made before the callbacks are set, all under one lock, so no callback
  // that runs under this lock can meet a half-built object.
  lifecycle_ = std::make_unique<PaLifecycle>(connection_, guardian, std::move(ownIdentity));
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
  // The news only points at the caller's mirror and lives on this stack, so it is good for the
  // length of the tell call and must not be kept.
  connection_.setMirrorListener([this](const PaMirror& mirror) {
    connection_.assertLocked();  // by the thread that fetched it, which holds the lock
    PaServerNews news;
    news.mirror = &mirror;
    listeners_.tell(news);
  });
}

// The callbacks capture this object, so they are cleared first, under the lock they run with. The
// lifecycle object is then destroyed while the lock is still held and the connection still usable.
PaAudioHardware::~PaAudioHardware() {
  PaConnection::Lock lock(connection_);
  connection_.setLostListener(nullptr);
  connection_.setSourceRemovedListener(nullptr);
  connection_.setMirrorListener(nullptr);
  lifecycle_.reset();
}

// Returns the cached list, or works out a new one and lets go of the lock meanwhile. A caller must
// therefore not carry references to the mirror or other guarded state across this call. The
// returned reference holds until the next recomputation.
const ProcessList& PaAudioHardware::currentProcesses() {
  const PaMirror& mirror = connection_.mirror();
  const std::uint64_t number = connection_.generation();
  // A list made at generation 5 serves while the generation is 5 and is rebuilt at 6. Generation 0
  // is never served from the cache, because the server's state has not been fetched yet.
  if (processes_.computed && processes_.generation == number && number != 0) return processes_;
  // /proc is read on a copy of the state, without holding up the loop. Only this thread
  // works out the process objects.
  const PaMirror state = mirror;
  // Read before the lock is released, so that this index, the generation and the copied state
  // belong together.
  const std::uint32_t own = connection_.ownClientIndex();
  ProcessList computed;
  connection_.withoutLock([&] {
    const PaClientProcesses clients = paClientProcesses(state);
    computed = resolveProcessList(paProcessObjects(state, own, pidInTable(clients)), number);
  });
  // Stored with the lock held again. The list carries the generation of the copied state, so if
  // the server moved on meanwhile, the next call sees a different number and computes afresh.
  processes_ = std::move(computed);
  return processes_;
}

std::map<std::int32_t, ProcWorkspace::AudioClientProcess> PaAudioHardware::audioClients() {
  PaConnection::Lock lock(connection_);
  // The cached list is passed as a copy, which the table builder may strip of its strings without
  // harming the cache.
  return audioClientTable(currentProcesses().processes);
}

// ---- properties ------------------------------------------------------------------------

OSStatus PaAudioHardware::read(AudioObjectID object, const AudioObjectPropertyAddress& address, PropertyValue* value) {
  const AudioObjectPropertySelector selector = address.mSelector;
  PaConnection::Lock lock(connection_);
  // This test must come before the general system object branch below, which is given only the
  // mirror and not the resolved processes.
  if (object == kAudioObjectSystemObject && selector == kAudioHardwarePropertyProcessObjectList)
    return readProcessObjectList(currentProcesses(), value);
  if (inObjectRange(object, kProcessObjectBase)) return readProcessObject(currentProcesses(), object, selector, value);
  if (object == kAudioObjectSystemObject) return readSystemObject(connection_.mirror(), selector, value);
  if (inObjectRange(object, kDeviceObjectBase)) return readDeviceObject(connection_.mirror(), object, address, value);
  // Taps and aggregates are made by this program, so the lifecycle object answers for them and not
  // the mirror.
  if (inObjectRange(object, kTapObjectBase)) return lifecycle_->readTap(object, selector, value);
  if (inObjectRange(object, kAggregateObjectBase)) return lifecycle_->readAggregate(object, address, value);
  return kAudioHardwareBadObjectError;
}

bool PaAudioHardware::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  // A property counts as present when a full read of it succeeds, so this costs as much as
  // fetching the value and may also rebuild the process list.
  return hasPropertyValue([&](PropertyValue* value) { return read(object, address, value); });
}

OSStatus PaAudioHardware::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                              std::uint32_t* outSize) {
  // Size and data are separate reads, each with its own lock. A list can grow or shrink between
  // the two calls, so the size is a hint and not a promise.
  return readPropertyDataSize([&](PropertyValue* value) { return read(object, address, value); }, outSize);
}

OSStatus PaAudioHardware::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          std::uint32_t* ioSize, void* outData) {
  // A null size pointer, or a nonzero size with a null buffer, is refused before the read runs and
  // so before the lock is taken.
  return readPropertyData([&](PropertyValue* value) { return read(object, address, value); }, ioSize, outData);
}

OSStatus PaAudioHardware::getPropertyText(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          std::optional<std::string>* outText) {
  return readPropertyText([&](PropertyValue* value) { return read(object, address, value); }, outText);
}

// No property can be set here: whatever the object or address, the answer is the same error.
OSStatus PaAudioHardware::setPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, std::uint32_t,
                                          const void*) {
  return kAudioHardwareUnknownPropertyError;
}

// ---- taps, aggregate devices, I/O procedures --------------------------------------------

OSStatus PaAudioHardware::createProcessTap(const TapDescription& description, AudioObjectID* outTap) {
  const std::vector<std::int32_t> own = ownApplications();  // reads /proc: not under the lock
  PaConnection::Lock lock(connection_);
  return lifecycle_->createProcessTap(description, own, outTap);
}

OSStatus PaAudioHardware::createAggregateDevice(const AggregateDeviceDescription& description,
                                                AudioObjectID* outDevice) {
  PaConnection::Lock lock(connection_);
  return lifecycle_->createAggregateDevice(description, outDevice);
}

OSStatus PaAudioHardware::createIOProcIDWithBlock(AudioDeviceIOProcID* outProcId, AudioObjectID device,
                                                  AudioDeviceIOBlock block) {
  PaConnection::Lock lock(connection_);
  return lifecycle_->createIOProcIDWithBlock(outProcId, device, std::move(block));
}

OSStatus PaAudioHardware::deviceStart(AudioObjectID device, AudioDeviceIOProcID procId) {
  PaConnection::Lock lock(connection_);
  return lifecycle_->deviceStart(device, procId);
}

OSStatus PaAudioHardware::deviceStop(AudioObjectID device, AudioDeviceIOProcID procId) {
  PaConnection::Lock lock(connection_);
  return lifecycle_->deviceStop(device, procId);
}

OSStatus PaAudioHardware::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procId) {
  // Unlike the other calls it takes the loop's lock itself: the block, and the streamer it
  // holds, are released after the lock is let go.
  return lifecycle_->destroyIOProcID(device, procId);
}

OSStatus PaAudioHardware::destroyAggregateDevice(AudioObjectID device) {
  PaConnection::Lock lock(connection_);
  return lifecycle_->destroyAggregateDevice(device);
}

OSStatus PaAudioHardware::destroyProcessTap(AudioObjectID tap) {
  PaConnection::Lock lock(connection_);
  return lifecycle_->destroyProcessTap(tap);
}

// ---- property listeners ------------------------------------------------------------------

OSStatus PaAudioHardware::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                              AudioObjectPropertyListenerBlock listener,
                                              AudioObjectPropertyListenerID* outListener) {
  // The present state is examined and the listener added under one lock, so no change can slip in
  // between the two and go unheard.
  PaConnection::Lock lock(connection_);
  PaServerNews now;
  now.serverLost = !connection_.isConnected();
  // With the server gone the mirror stands still: that is the other listener's news.
  if (!now.serverLost) {
    const PaMirror& mirror = connection_.mirror();
    // Before the first fetch the mirror describes nothing, and a listener judging by it could take
    // a device for gone. It is passed on only once the generation is above 0.
    if (connection_.generation() > 0) now.mirror = &mirror;
  }
  return listeners_.add(object, address, std::move(listener), outListener, now);
}

// The listener id alone decides what is removed; the object and address are ignored.
OSStatus PaAudioHardware::removePropertyListener(AudioObjectID, const AudioObjectPropertyAddress&,
                                                 AudioObjectPropertyListenerID listener) {
  PaConnection::Lock lock(connection_);
  return listeners_.remove(listener);
}
