#include "platform/pipewire/pipewire_audio_hardware.h"

#include "platform/pipewire/pipewire_connection.h"

PipewireAudioHardware::PipewireAudioHardware(PipewireConnection& connection)
    : connection_(connection),
      lifecycle_(std::make_unique<PwLifecycle>(connection)),
      listeners_(std::make_unique<PwPropertyListeners>(connection)) {}

PipewireAudioHardware::~PipewireAudioHardware() {
  // Streams, routes and sinks go with the loop's lock held.
  PipewireConnection::Lock lock(connection_);
  listeners_.reset();
  lifecycle_.reset();
}

// ---- properties ------------------------------------------------------------------------

const ProcessList& PipewireAudioHardware::currentProcesses() {
  std::vector<ProcessObject> processes;
  {
    PipewireConnection::Lock lock(connection_);
    const std::uint64_t generation = connection_.generation();
    if (processes_.computed && processes_.generation == generation) return processes_;
    processes = ::processObjects(connection_.mirror());
    processes_.generation = generation;
  }
  // The app ids nobody claimed come from /proc, without holding up the loop.
  processes_ = resolveProcessList(std::move(processes), processes_.generation);
  return processes_;
}

std::vector<ProcessObject> PipewireAudioHardware::processObjects() {
  MutexLock guard(processesLock_);
  return currentProcesses().processes;
}

OSStatus PipewireAudioHardware::read(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     PropertyValue* value) {
  const AudioObjectPropertySelector selector = address.mSelector;
  if (inObjectRange(object, kProcessObjectBase) ||
      (object == kAudioObjectSystemObject && selector == kAudioHardwarePropertyProcessObjectList)) {
    MutexLock guard(processesLock_);
    const ProcessList& processes = currentProcesses();
    if (object == kAudioObjectSystemObject) return readProcessObjectList(processes, value);
    return readProcessObject(processes, object, selector, value);
  }
  PipewireConnection::Lock lock(connection_);
  if (object == kAudioObjectSystemObject) return readSystemObject(connection_.mirror(), selector, value);
  if (inObjectRange(object, kDeviceObjectBase)) return readDeviceObject(connection_.mirror(), object, address, value);
  if (inObjectRange(object, kTapObjectBase)) return lifecycle_->readTap(object, selector, value);
  if (inObjectRange(object, kAggregateObjectBase)) return lifecycle_->readAggregate(object, address, value);
  return kAudioHardwareBadObjectError;
}

bool PipewireAudioHardware::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  return hasPropertyValue([&](PropertyValue* value) { return read(object, address, value); });
}

OSStatus PipewireAudioHardware::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                    std::uint32_t* outSize) {
  return readPropertyDataSize([&](PropertyValue* value) { return read(object, address, value); }, outSize);
}

OSStatus PipewireAudioHardware::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                std::uint32_t* ioSize, void* outData) {
  return readPropertyData([&](PropertyValue* value) { return read(object, address, value); }, ioSize, outData);
}

OSStatus PipewireAudioHardware::getPropertyText(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                std::optional<std::string>* outText) {
  return readPropertyText([&](PropertyValue* value) { return read(object, address, value); }, outText);
}

// ---- taps, aggregate devices, I/O procedures --------------------------------------------

OSStatus PipewireAudioHardware::createProcessTap(const TapDescription& description, AudioObjectID* outTap) {
  PipewireConnection::Lock lock(connection_);
  return lifecycle_->createProcessTap(description, outTap);
}

OSStatus PipewireAudioHardware::createAggregateDevice(const AggregateDeviceDescription& description,
                                                      AudioObjectID* outDevice) {
  PipewireConnection::Lock lock(connection_);
  return lifecycle_->createAggregateDevice(description, outDevice);
}

OSStatus PipewireAudioHardware::createIOProcIDWithBlock(AudioDeviceIOProcID* outProcId, AudioObjectID device,
                                                        AudioDeviceIOBlock block) {
  PipewireConnection::Lock lock(connection_);
  return lifecycle_->createIOProcIDWithBlock(outProcId, device, std::move(block));
}

OSStatus PipewireAudioHardware::deviceStart(AudioObjectID device, AudioDeviceIOProcID procId) {
  PipewireConnection::Lock lock(connection_);
  return lifecycle_->deviceStart(device, procId);
}

OSStatus PipewireAudioHardware::deviceStop(AudioObjectID device, AudioDeviceIOProcID procId) {
  PipewireConnection::Lock lock(connection_);
  return lifecycle_->deviceStop(device, procId);
}

OSStatus PipewireAudioHardware::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procId) {
  // Unlike the other calls it takes the loop's lock itself: the block, and the streamer it
  // holds, are released after the lock is let go.
  return lifecycle_->destroyIOProcID(device, procId);
}

OSStatus PipewireAudioHardware::destroyAggregateDevice(AudioObjectID device) {
  PipewireConnection::Lock lock(connection_);
  return lifecycle_->destroyAggregateDevice(device);
}

OSStatus PipewireAudioHardware::destroyProcessTap(AudioObjectID tap) {
  PipewireConnection::Lock lock(connection_);
  return lifecycle_->destroyProcessTap(tap);
}

// ---- property listeners ------------------------------------------------------------------

OSStatus PipewireAudioHardware::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                    AudioObjectPropertyListenerBlock listener,
                                                    AudioObjectPropertyListenerID* outListener) {
  PipewireConnection::Lock lock(connection_);
  return listeners_->add(object, address, std::move(listener), outListener);
}

OSStatus PipewireAudioHardware::removePropertyListener(AudioObjectID, const AudioObjectPropertyAddress&,
                                                       AudioObjectPropertyListenerID listener) {
  PipewireConnection::Lock lock(connection_);
  return listeners_->remove(listener);
}
