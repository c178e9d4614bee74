#include "platform/pulse/pulse_audio_hardware.h"

#include "platform/object_ids.h"
#include "platform/pulse/pulse_lifecycle.h"
#include "platform/pulse/pulse_objects.h"
#include "platform/pulse/pulse_server.h"

PulseAudioHardware::PulseAudioHardware(PulseServer& server, PulseTapGuardian* guardian) : server_(server) {
  PulseServer::Lock lock(server_);
  lifecycle_ = std::make_unique<PaLifecycle>(server_, guardian);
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
  server_.setLostListener(nullptr);
  server_.setSourceRemovedListener(nullptr);
  server_.setSnapshotListener(nullptr);
  lifecycle_.reset();
}

const ProcessList& PulseAudioHardware::currentProcesses() {
  const PaSnapshot& snapshot = server_.snapshot();
  const std::uint64_t number = server_.snapshotNumber();
  if (!processes_.computed || processes_.generation != number || number == 0)
    processes_ = resolveProcessList(paProcessObjects(snapshot, server_.ownClientIndex(), believedClientPid), number);
  return processes_;
}

std::map<std::int32_t, std::string> PulseAudioHardware::audioClients() {
  std::map<std::int32_t, std::string> clients;
  PulseServer::Lock lock(server_);
  for (const ProcessObject& process : currentProcesses().processes) clients.emplace(process.pid, process.appId);
  return clients;
}

std::map<std::int32_t, std::string> PulseAudioHardware::clientNames() {
  std::map<std::int32_t, std::string> names;
  PulseServer::Lock lock(server_);
  for (const auto& [index, client] : server_.snapshot().clients) {
    const std::string_view name = paPropText(client.props, "application.name");
    if (index == server_.ownClientIndex() || name.empty()) continue;
    if (const auto pid = believedClientPid(client)) names.emplace(*pid, std::string(name));
  }
  return names;
}

// ---- properties ------------------------------------------------------------------------

OSStatus PulseAudioHardware::read(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  PropertyValue* value) {
  const AudioObjectPropertySelector selector = address.mSelector;
  PulseServer::Lock lock(server_);
  if (object == kAudioObjectSystemObject && selector == kAudioHardwarePropertyProcessObjectList)
    return readProcessObjectList(currentProcesses(), value);
  if (inObjectRange(object, kProcessObjectBase)) return readProcessObject(currentProcesses(), object, selector, value);
  if (object == kAudioObjectSystemObject) return readSystemObject(server_.snapshot(), selector, value);
  if (inObjectRange(object, kDeviceObjectBase)) return readDeviceObject(server_.snapshot(), object, address, value);
  if (inObjectRange(object, kTapObjectBase)) return lifecycle_->readTap(object, selector, value);
  if (inObjectRange(object, kAggregateObjectBase)) return lifecycle_->readAggregate(object, address, value);
  return kAudioHardwareBadObjectError;
}

bool PulseAudioHardware::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  return hasPropertyValue([&](PropertyValue* value) { return read(object, address, value); });
}

OSStatus PulseAudioHardware::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                 std::uint32_t* outSize) {
  return readPropertyDataSize([&](PropertyValue* value) { return read(object, address, value); }, outSize);
}

OSStatus PulseAudioHardware::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             std::uint32_t* ioSize, void* outData) {
  return readPropertyData([&](PropertyValue* value) { return read(object, address, value); }, ioSize, outData);
}

OSStatus PulseAudioHardware::getPropertyText(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             std::optional<std::string>* outText) {
  return readPropertyText([&](PropertyValue* value) { return read(object, address, value); }, outText);
}

// ---- taps, aggregate devices, I/O procedures --------------------------------------------

OSStatus PulseAudioHardware::createProcessTap(const TapDescription& description, AudioObjectID* outTap) {
  PulseServer::Lock lock(server_);
  return lifecycle_->createProcessTap(description, outTap);
}

OSStatus PulseAudioHardware::createAggregateDevice(const AggregateDeviceDescription& description,
                                                   AudioObjectID* outDevice) {
  PulseServer::Lock lock(server_);
  return lifecycle_->createAggregateDevice(description, outDevice);
}

OSStatus PulseAudioHardware::createIOProcIDWithBlock(AudioDeviceIOProcID* outProcId, AudioObjectID device,
                                                     AudioDeviceIOBlock block) {
  PulseServer::Lock lock(server_);
  return lifecycle_->createIOProcIDWithBlock(outProcId, device, std::move(block));
}

OSStatus PulseAudioHardware::deviceStart(AudioObjectID device, AudioDeviceIOProcID procId) {
  PulseServer::Lock lock(server_);
  return lifecycle_->deviceStart(device, procId);
}

OSStatus PulseAudioHardware::deviceStop(AudioObjectID device, AudioDeviceIOProcID procId) {
  PulseServer::Lock lock(server_);
  return lifecycle_->deviceStop(device, procId);
}

OSStatus PulseAudioHardware::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procId) {
  // Unlike the other calls it takes the loop's lock itself: the block, and the streamer it
  // holds, are released after the lock is let go.
  return lifecycle_->destroyIOProcID(device, procId);
}

OSStatus PulseAudioHardware::destroyAggregateDevice(AudioObjectID device) {
  PulseServer::Lock lock(server_);
  return lifecycle_->destroyAggregateDevice(device);
}

OSStatus PulseAudioHardware::destroyProcessTap(AudioObjectID tap) {
  PulseServer::Lock lock(server_);
  return lifecycle_->destroyProcessTap(tap);
}

// ---- property listeners ------------------------------------------------------------------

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
