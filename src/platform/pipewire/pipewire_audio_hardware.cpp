/*
 * Serves audio hardware calls from a PipeWire connection. Property queries meet in read, which
 * goes by the object's id range: process objects come from a cached list, the rest from the
 * connection's mirror or the lifecycle. Changes go to the lifecycle or the listeners.
 * processesLock_ guards the cached list, the loop's lock the graph; where both are needed
 * processesLock_ is taken first, since the reverse order on another thread could leave the two
 * waiting for each other.
 */
#include "platform/pipewire/pipewire_audio_hardware.h"

#include "platform/pipewire/pipewire_connection.h"

// The connection is kept by reference and must outlive this object, whose destructor still locks
// it.
PwAudioHardware::PwAudioHardware(PwConnection& connection)
    : connection_(connection),
      lifecycle_(std::make_unique<PwLifecycle>(connection)),
      listeners_(std::make_unique<PwPropertyListeners>(connection)) {}

PwAudioHardware::~PwAudioHardware() {
  // Streams, routes and sinks go with the loop's lock held.
  PwConnection::Lock lock(connection_);
  // Reset by hand because members are destroyed after the body, when the lock has already been let
  // go.
  listeners_.reset();
  lifecycle_.reset();
}

// ---- properties ------------------------------------------------------------------------

namespace {

// Reading /proc for a client takes well under a millisecond; a stuck /proc gives up after this.
constexpr auto kIdentifyTimeout = std::chrono::milliseconds(2000);

}  // namespace

// Refreshes the cached list in two steps: a snapshot of the graph under the loop's lock, then the
// lookup of app ids without it. The caller holds processesLock_ throughout, so a second caller
// waits and then finds the finished list. The returned reference may be used only while that lock
// is held.
const ProcessList& PwAudioHardware::currentProcesses() {
  std::vector<ProcessObject> processes;
  {
    PwConnection::Lock lock(connection_);
    // The clients' processes are read off the loop: the process objects wait for them.
    const auto identified = [this] {
      connection_.assertLocked();  // waitUntil asks with the lock held
      return connection_.clientsIdentified();
    };
    // The result isn't looked at: after a timeout the list is made from whatever the mirror holds
    // by then.
    connection_.waitUntil(identified, kIdentifyTimeout);
    const std::uint64_t generation = connection_.generation();
    // A list computed at generation 7 is returned as it is while the graph stays at 7; at 8 it is
    // built again.
    if (processes_.computed && processes_.generation == generation) return processes_;
    // The leading :: picks the free function; the member of the same name would otherwise hide it.
    processes = ::processObjects(connection_.mirror());
    processes_.generation = generation;
  }
  // The app ids nobody claimed come from /proc, without holding up the loop.
  processes_ = resolveProcessList(std::move(processes), processes_.generation);
  return processes_;
}

std::vector<ProcessObject> PwAudioHardware::processObjects() {
  MutexLock guard(processesLock_);
  // Returns a copy, which stays valid after the guard is released.
  return currentProcesses().processes;
}

OSStatus PwAudioHardware::read(AudioObjectID object, const AudioObjectPropertyAddress& address, PropertyValue* value) {
  const AudioObjectPropertySelector selector = address.mSelector;
  // Process objects and the list of them need the cached list; the system object's other
  // properties go on to the mirror below. Pid 4321 has the id 0x20000000 + 4321 = 0x200010E1.
  if (inObjectRange(object, kProcessObjectBase) ||
      (object == kAudioObjectSystemObject && selector == kAudioHardwarePropertyProcessObjectList)) {
    MutexLock guard(processesLock_);
    const ProcessList& processes = currentProcesses();
    if (object == kAudioObjectSystemObject) return readProcessObjectList(processes, value);
    return readProcessObject(processes, object, selector, value);
  }
  PwConnection::Lock lock(connection_);
  if (object == kAudioObjectSystemObject) return readSystemObject(connection_.mirror(), selector, value);
  if (inObjectRange(object, kDeviceObjectBase)) return readDeviceObject(connection_.mirror(), object, address, value);
  if (inObjectRange(object, kTapObjectBase)) return lifecycle_->readTap(object, selector, value);
  if (inObjectRange(object, kAggregateObjectBase)) return lifecycle_->readAggregate(object, address, value);
  // An id outside the ranges, or exactly on a range's base, ends here.
  return kAudioHardwareBadObjectError;
}

bool PwAudioHardware::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  return hasPropertyValue([&](PropertyValue* value) { return read(object, address, value); });
}

OSStatus PwAudioHardware::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                              std::uint32_t* outSize) {
  // Size and data are separate reads, each locking anew, so the graph may change between the two
  // calls.
  return readPropertyDataSize([&](PropertyValue* value) { return read(object, address, value); }, outSize);
}

OSStatus PwAudioHardware::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          std::uint32_t* ioSize, void* outData) {
  return readPropertyData([&](PropertyValue* value) { return read(object, address, value); }, ioSize, outData);
}

OSStatus PwAudioHardware::getPropertyText(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          std::optional<std::string>* outText) {
  return readPropertyText([&](PropertyValue* value) { return read(object, address, value); }, outText);
}

OSStatus PwAudioHardware::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          std::uint32_t size, const void* data) {
  // Only aggregate devices take a new value; other ids are refused before the lock is taken.
  if (!inObjectRange(object, kAggregateObjectBase)) return kAudioHardwareUnknownPropertyError;
  PwConnection::Lock lock(connection_);
  return lifecycle_->setAggregateRate(object, address, size, data);
}

// ---- taps, aggregate devices, I/O procedures --------------------------------------------

OSStatus PwAudioHardware::createProcessTap(const TapDescription& description, AudioObjectID* outTap) {
  const std::vector<std::int32_t> own = ownApplications();  // reads /proc: not under the lock
  PwConnection::Lock lock(connection_);
  return lifecycle_->createProcessTap(description, own, outTap);
}

OSStatus PwAudioHardware::createAggregateDevice(const AggregateDeviceDescription& description,
                                                AudioObjectID* outDevice) {
  PwConnection::Lock lock(connection_);
  // The return expression is finished before the lock is let go, so the whole lifecycle call runs
  // under it.
  return lifecycle_->createAggregateDevice(description, outDevice);
}

OSStatus PwAudioHardware::createIOProcIDWithBlock(AudioDeviceIOProcID* outProcId, AudioObjectID device,
                                                  AudioDeviceIOBlock block) {
  PwConnection::Lock lock(connection_);
  return lifecycle_->createIOProcIDWithBlock(outProcId, device, std::move(block));
}

OSStatus PwAudioHardware::deviceStart(AudioObjectID device, AudioDeviceIOProcID procId) {
  PwConnection::Lock lock(connection_);
  return lifecycle_->deviceStart(device, procId);
}

OSStatus PwAudioHardware::deviceStop(AudioObjectID device, AudioDeviceIOProcID procId) {
  PwConnection::Lock lock(connection_);
  return lifecycle_->deviceStop(device, procId);
}

OSStatus PwAudioHardware::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procId) {
  // Unlike the other calls it takes the loop's lock itself: the block, and the streamer it
  // holds, are released after the lock is let go.
  return lifecycle_->destroyIOProcID(device, procId);
}

OSStatus PwAudioHardware::destroyAggregateDevice(AudioObjectID device) {
  PwConnection::Lock lock(connection_);
  return lifecycle_->destroyAggregateDevice(device);
}

OSStatus PwAudioHardware::destroyProcessTap(AudioObjectID tap) {
  PwConnection::Lock lock(connection_);
  return lifecycle_->destroyProcessTap(tap);
}

// ---- property listeners ------------------------------------------------------------------

OSStatus PwAudioHardware::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                              AudioObjectPropertyListenerBlock listener,
                                              AudioObjectPropertyListenerID* outListener) {
  PwConnection::Lock lock(connection_);
  return listeners_->add(object, address, std::move(listener), outListener);
}

OSStatus PwAudioHardware::removePropertyListener(AudioObjectID, const AudioObjectPropertyAddress&,
                                                 AudioObjectPropertyListenerID listener) {
  PwConnection::Lock lock(connection_);
  // The listener's id is enough to find it; the object and address are ignored.
  return listeners_->remove(listener);
}
