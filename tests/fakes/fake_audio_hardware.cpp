/*
 * Simulates the Core Audio hardware calls in memory, so that code using them can be driven without
 * a device. A test fills a table of properties keyed by object, selector and scope, and the
 * getters answer from it. The create calls record their descriptions and hand out rising
 * identifiers, while faults planted under an operation's name make that call fail. Input reaches a
 * block only after createIOProcIDWithBlock and then deviceStart, when the test calls deliverInput.
 * State is shared under one mutex, which is released before hooks, listeners and input blocks run,
 * since these may call back in.
 */
#include "fakes/fake_audio_hardware.h"

#include <cstring>

// Takes the most significant byte first: 0x77686F3F is shifted by 24, 16, 8 and 0 and gives
// "who?". Bytes that are not printable go into the text as they are.
std::string fourCharText(std::uint32_t code) {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) text[static_cast<std::size_t>(i)] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
  return text;
}

namespace {
// This text becomes part of the log entries, so a test that compares calls() depends on its order
// and spacing.
std::string describe(AudioObjectID object, const AudioObjectPropertyAddress& a) {
  return std::to_string(object) + " " + fourCharText(a.mSelector) + " " + fourCharText(a.mScope);
}
}  // namespace

// Asking for a property that is not there creates an empty one, which find then reports as
// present.
FakeProperty& FakeAudioHardware::property(AudioObjectID object, AudioObjectPropertySelector selector,
                                          AudioObjectPropertyScope scope) {
  std::lock_guard guard(mutex);
  return properties[{object, selector, scope}];
}

// Replaces the value but leaves the property's other settings, such as hidden, settable and the
// forced statuses, as they were. Clearing isText makes getPropertyText refuse the property from
// here on.
void FakeAudioHardware::setBytes(AudioObjectID object, AudioObjectPropertySelector selector, const void* data,
                                 std::size_t size, AudioObjectPropertyScope scope) {
  auto& p = property(object, selector, scope);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  p.bytes.assign(bytes, bytes + size);
  p.isText = false;
}

void FakeAudioHardware::setUInt32(AudioObjectID object, AudioObjectPropertySelector selector, std::uint32_t value) {
  setBytes(object, selector, &value, sizeof value);
}
void FakeAudioHardware::setInt32(AudioObjectID object, AudioObjectPropertySelector selector, std::int32_t value) {
  setBytes(object, selector, &value, sizeof value);
}
void FakeAudioHardware::setFloat64(AudioObjectID object, AudioObjectPropertySelector selector, double value) {
  setBytes(object, selector, &value, sizeof value);
}
// An empty optional is still a property: getPropertyText then succeeds and hands out no text,
// unlike a property that is missing, which gives an error. Marking it as text makes
// getPropertyData and setPropertyData refuse it.
void FakeAudioHardware::setText(AudioObjectID object, AudioObjectPropertySelector selector,
                                std::optional<std::string> text) {
  auto& p = property(object, selector);
  p.text = std::move(text);
  p.isText = true;
}
// The identifiers are stored back to back as raw bytes, so three of them give 3 *
// sizeof(AudioObjectID) bytes and an empty list gives a present property of size 0.
void FakeAudioHardware::setObjectList(AudioObjectID object, AudioObjectPropertySelector selector,
                                      const std::vector<AudioObjectID>& ids) {
  setBytes(object, selector, ids.data(), ids.size() * sizeof(AudioObjectID));
  // The system object's lists are kept as vectors too, because the add and remove methods build
  // the next list from these and not from the bytes.
  if (object == kAudioObjectSystemObject) listOf(selector) = ids;
}

// Makes one buffer per stream and fills in only its channel count; {2, 1} gives two buffers of 2
// and 1 channels. The list has a variable length, so its storage is sized by the count and zeroed,
// which leaves the remaining fields at zero.
void FakeAudioHardware::setInputStreams(AudioObjectID device, const std::vector<std::uint32_t>& channelsPerStream) {
  const auto count = static_cast<std::uint32_t>(channelsPerStream.size());
  std::vector<std::uint8_t> storage(audioBufferListSize(count), 0);
  auto* list = reinterpret_cast<AudioBufferList*>(storage.data());
  list->mNumberBuffers = count;
  for (std::uint32_t i = 0; i < count; ++i) audioBuffers(*list)[i].mNumberChannels = channelsPerStream[i];
  setBytes(device, kAudioDevicePropertyStreamConfiguration, storage.data(), storage.size(),
           kAudioObjectPropertyScopeInput);
}

// Removing a property that is not there does nothing. The devices and processObjects vectors are
// not touched, even when the property is one of those lists.
void FakeAudioHardware::removeProperty(AudioObjectID object, AudioObjectPropertySelector selector,
                                       AudioObjectPropertyScope scope) {
  std::lock_guard guard(mutex);
  properties.erase({object, selector, scope});
}

// Every selector but the device list maps to processObjects, so a new kind of system list needs
// its own case here, or it would overwrite the process list.
std::vector<AudioObjectID>& FakeAudioHardware::listOf(AudioObjectPropertySelector selector) {
  return selector == kAudioHardwarePropertyDevices ? devices : processObjects;
}

// The device enters the system list last, when its streams, names and rate can already be read. An
// identifier added twice is listed twice.
void FakeAudioHardware::addInputDevice(AudioObjectID id, const std::string& uid, const std::string& name,
                                       const std::vector<std::uint32_t>& channelsPerStream, double rate) {
  setInputStreams(id, channelsPerStream);
  setText(id, kAudioDevicePropertyDeviceUID, uid);
  setText(id, kAudioObjectPropertyName, name);
  setFloat64(id, kAudioDevicePropertyNominalSampleRate, rate);
  auto list = devices;
  list.push_back(id);
  setObjectList(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, list);
}

// Like addInputDevice, describes the object first and lists it afterwards. No listener is told; a
// test does that with fireListeners.
void FakeAudioHardware::addProcessObject(AudioObjectID id, std::int32_t pid, const std::string& bundleId,
                                         bool runningOutput) {
  setInt32(id, kAudioProcessPropertyPID, pid);
  setText(id, kAudioProcessPropertyBundleID, bundleId);
  setUInt32(id, kAudioProcessPropertyIsRunningOutput, runningOutput ? 1 : 0);
  auto list = processObjects;
  list.push_back(id);
  setObjectList(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList, list);
}

// Takes the object out of the list only: its process id, bundle id and running state can still be
// read. The inner block ends the lock before setObjectList, which locks the mutex again through
// property().
void FakeAudioHardware::removeProcessObject(AudioObjectID id) {
  std::vector<AudioObjectID> list;
  {
    std::lock_guard guard(mutex);
    list = processObjects;
  }
  std::erase(list, id);
  setObjectList(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList, list);
}

// The name must be the one the method passes to takeFault, such as "deviceStart". A second fault
// for the same name replaces the first, and without once it stays in force. With noIdentifier and
// a status of no error, a create call reports success but leaves its output untouched. The
// property getters ask for no fault; they use the statuses stored in the property.
void FakeAudioHardware::failOperation(const std::string& operation, OSStatus status, bool once, bool noIdentifier) {
  std::lock_guard guard(mutex);
  faults[operation] = Fault{status, once, noIdentifier};
}

std::optional<FakeAudioHardware::Fault> FakeAudioHardware::takeFault(const std::string& operation) {
  std::lock_guard guard(mutex);
  auto it = faults.find(operation);
  if (it == faults.end()) return std::nullopt;
  // Copied before the erase, which ends the life of the entry the iterator points to.
  Fault fault = it->second;
  if (fault.once) faults.erase(it);
  return fault;
}

void FakeAudioHardware::log(const std::string& entry) {
  std::lock_guard guard(mutex);
  log_.push_back(entry);
}

std::vector<std::string> FakeAudioHardware::calls() const {
  std::lock_guard guard(mutex);
  return log_;
}

// Forgets the log only; properties, faults, recorded descriptions and identifier counters stay.
void FakeAudioHardware::clearCalls() {
  std::lock_guard guard(mutex);
  log_.clear();
}

// All three parts of the key must match: a value stored for the input scope is not found under
// another scope. Hidden properties are returned too, and only hasProperty looks at that flag.
const FakeProperty* FakeAudioHardware::find(AudioObjectID object, const AudioObjectPropertyAddress& a) const {
  std::lock_guard guard(mutex);
  auto it = properties.find({object, a.mSelector, a.mScope});
  return it == properties.end() ? nullptr : &it->second;
}

bool FakeAudioHardware::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  // The hook runs before the call is logged and before any state is read, with the mutex free, so
  // it can change or remove properties just ahead of the answer.
  if (beforeCall) beforeCall("hasProperty", object);
  log("hasProperty " + describe(object, address));
  const FakeProperty* p = find(object, address);
  return p != nullptr && !p->hidden;
}

OSStatus FakeAudioHardware::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                std::uint32_t* outSize) {
  if (beforeCall) beforeCall("getPropertyDataSize", object);
  log("getPropertyDataSize " + describe(object, address));
  const FakeProperty* p = find(object, address);
  if (p == nullptr) return 0x77686F3F;  // 'who?'
  // A size query can fail by itself, as sizeStatus is separate from the dataStatus of the reads.
  // Where reportedSize is set it wins over the real size, so the announced size and the bytes
  // delivered later can differ; text counts as one pointer.
  if (p->sizeStatus != kAudioHardwareNoError) return p->sizeStatus;
  *outSize = p->reportedSize.value_or(static_cast<std::uint32_t>(p->isText ? sizeof(void*) : p->bytes.size()));
  return 0;
}

OSStatus FakeAudioHardware::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            std::uint32_t* ioSize, void* outData) {
  if (beforeCall) beforeCall("getPropertyData", object);
  log("getPropertyData " + describe(object, address) + " " + std::to_string(*ioSize));
  const FakeProperty* p = find(object, address);
  if (p == nullptr || p->isText) return 0x77686F3F;
  if (p->dataStatus != kAudioHardwareNoError) return p->dataStatus;
  // Copies the smaller of the two sizes and reports it back: with 8 bytes stored, a request for 4
  // gets 4 and a request for 12 gets 8, both with success. An empty value skips memcpy, as its
  // data pointer may be null.
  const auto n = std::min<std::size_t>(*ioSize, p->bytes.size());
  if (n > 0) std::memcpy(outData, p->bytes.data(), n);
  *ioSize = static_cast<std::uint32_t>(n);
  return 0;
}

OSStatus FakeAudioHardware::getPropertyText(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            std::optional<std::string>* outText) {
  if (beforeCall) beforeCall("getPropertyText", object);
  log("getPropertyText " + describe(object, address));
  const FakeProperty* p = find(object, address);
  if (p == nullptr || !p->isText) return 0x77686F3F;
  if (p->dataStatus != kAudioHardwareNoError) return p->dataStatus;
  *outText = p->text;
  return 0;
}

OSStatus FakeAudioHardware::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            std::uint32_t size, const void* data) {
  if (beforeCall) beforeCall("setPropertyData", object);
  log("setPropertyData " + describe(object, address) + " " + std::to_string(size));
  // Any fault ends the call here, even one whose status is no error: the caller then sees success
  // although nothing was stored.
  if (const auto fault = takeFault("setPropertyData")) return fault->status;
  std::lock_guard guard(mutex);
  // A new description for a tap is collected in retapDescriptions and never enters the property
  // table. The data is read as a whole TapDescription, hence the exact size check.
  if (address.mSelector == kAudioTapPropertyDescription && object >= 100 && object < nextTapId) {
    if (size != sizeof(TapDescription) || !data) return kAudioHardwareBadPropertySizeError;
    retapDescriptions.push_back(*static_cast<const TapDescription*>(data));
    return kAudioHardwareNoError;
  }
  const auto it = properties.find(Key{object, address.mSelector, address.mScope});
  // Only a property that exists, is settable and holds bytes can be written. The new value takes
  // the size given, whatever the old one was, and no listener is called.
  if (it == properties.end() || !it->second.settable || it->second.isText) return kAudioHardwareUnknownPropertyError;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  it->second.bytes.assign(bytes, bytes + size);
  return kAudioHardwareNoError;
}

// The description is recorded before the fault is looked up, so failed attempts appear in
// tapDescriptions too. A failed attempt uses up no identifier.
OSStatus FakeAudioHardware::createProcessTap(const TapDescription& description, AudioObjectID* outTap) {
  if (beforeCall) beforeCall("createProcessTap", 0);
  log("createProcessTap");
  {
    std::lock_guard guard(mutex);
    tapDescriptions.push_back(description);
  }
  if (auto fault = takeFault("createProcessTap")) {
    // A fault with a status of no error and without noIdentifier falls through, and the tap is
    // created as usual.
    if (fault->status != kAudioHardwareNoError || fault->noIdentifier) return fault->status;
  }
  *outTap = nextTapId++;
  return 0;
}

// Works as createProcessTap does, with its own list of descriptions and its own identifier
// counter.
OSStatus FakeAudioHardware::createAggregateDevice(const AggregateDeviceDescription& description,
                                                  AudioObjectID* outDevice) {
  if (beforeCall) beforeCall("createAggregateDevice", 0);
  log("createAggregateDevice");
  {
    std::lock_guard guard(mutex);
    aggregateDescriptions.push_back(description);
  }
  if (auto fault = takeFault("createAggregateDevice")) {
    if (fault->status != kAudioHardwareNoError || fault->noIdentifier) return fault->status;
  }
  *outDevice = nextDeviceId++;
  return 0;
}

OSStatus FakeAudioHardware::createIOProcIDWithBlock(AudioDeviceIOProcID* outProcId, AudioObjectID device,
                                                    AudioDeviceIOBlock block) {
  if (beforeCall) beforeCall("createIOProcIDWithBlock", device);
  log("createIOProcIDWithBlock " + std::to_string(device));
  if (auto fault = takeFault("createIOProcIDWithBlock")) {
    if (fault->status != kAudioHardwareNoError || fault->noIdentifier) return fault->status;
  }
  std::lock_guard guard(mutex);
  const AudioDeviceIOProcID id = nextProcId++;
  // Registered but not started, so deliverInput passes the block over until deviceStart has
  // succeeded.
  procs[id] = FakeRegisteredProc{device, std::move(block), false};
  *outProcId = id;
  return 0;
}

OSStatus FakeAudioHardware::deviceStart(AudioObjectID device, AudioDeviceIOProcID procId) {
  if (beforeCall) beforeCall("deviceStart", device);
  log("deviceStart " + std::to_string(device) + " " + std::to_string(procId));
  if (auto fault = takeFault("deviceStart")) {
    if (fault->status != kAudioHardwareNoError) return fault->status;
  }
  {
    std::lock_guard guard(mutex);
    auto it = procs.find(procId);
    // The proc must have been registered for this very device; one that belongs to another device
    // is refused and stays as it was.
    if (it == procs.end() || it->second.device != device) return 0x21646576;  // '!dev'
    it->second.started = true;
  }
  // Called with the mutex released, so the hook can deliver input at once through deliverInput,
  // which takes the mutex itself.
  if (onStart) onStart(device);
  return 0;
}

// An unknown proc also counts as stopped. The block stays registered and can be started again;
// after a planted failure it is still started and goes on receiving input.
OSStatus FakeAudioHardware::deviceStop(AudioObjectID device, AudioDeviceIOProcID procId) {
  if (beforeCall) beforeCall("deviceStop", device);
  log("deviceStop " + std::to_string(device) + " " + std::to_string(procId));
  if (auto fault = takeFault("deviceStop"); fault && fault->status != kAudioHardwareNoError) return fault->status;
  std::lock_guard guard(mutex);
  auto it = procs.find(procId);
  if (it != procs.end()) it->second.started = false;
  return 0;
}

OSStatus FakeAudioHardware::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procId) {
  if (beforeCall) beforeCall("destroyIOProcID", device);
  log("destroyIOProcID " + std::to_string(device) + " " + std::to_string(procId));
  if (auto fault = takeFault("destroyIOProcID"); fault && fault->status != kAudioHardwareNoError) return fault->status;
  std::lock_guard guard(mutex);
  procs.erase(procId);  // releases the block and what it holds
  return 0;
}

// Changes no state: procs registered on the device remain until destroyIOProcID. What a test can
// check is the log, including the order of the teardown calls.
OSStatus FakeAudioHardware::destroyAggregateDevice(AudioObjectID device) {
  if (beforeCall) beforeCall("destroyAggregateDevice", device);
  log("destroyAggregateDevice " + std::to_string(device));
  if (auto fault = takeFault("destroyAggregateDevice"); fault && fault->status != kAudioHardwareNoError)
    return fault->status;
  return 0;
}

OSStatus FakeAudioHardware::destroyProcessTap(AudioObjectID tap) {
  if (beforeCall) beforeCall("destroyProcessTap", tap);
  log("destroyProcessTap " + std::to_string(tap));
  if (auto fault = takeFault("destroyProcessTap"); fault && fault->status != kAudioHardwareNoError)
    return fault->status;
  return 0;
}

// Unlike the calls above, adding and removing listeners is not logged, runs no hook and takes no
// fault.
OSStatus FakeAudioHardware::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                AudioObjectPropertyListenerBlock listener,
                                                AudioObjectPropertyListenerID* outListener) {
  if (!listener || !outListener) return kAudioHardwareUnspecifiedError;
  std::lock_guard guard(mutex);
  *outListener = nextListenerId++;
  listeners[*outListener] = Listener{object, address, std::move(listener)};
  return kAudioHardwareNoError;
}

OSStatus FakeAudioHardware::removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                   AudioObjectPropertyListenerID listener) {
  std::lock_guard guard(mutex);
  const auto found = listeners.find(listener);
  // The identifier alone is not enough: object and address must equal those given when the
  // listener was added, otherwise it stays registered.
  if (found == listeners.end() || found->second.object != object || !(found->second.address == address))
    return kAudioHardwareBadObjectError;
  listeners.erase(found);
  return kAudioHardwareNoError;
}

// Matches object and selector but not scope, and returns how many listeners were called. The
// blocks are copied and run after the lock ends, so a listener may add or remove listeners; one
// removed during the round is still called in it.
int FakeAudioHardware::fireListeners(AudioObjectID object, AudioObjectPropertySelector selector) {
  std::vector<std::pair<AudioObjectPropertyAddress, AudioObjectPropertyListenerBlock>> due;
  {
    std::lock_guard guard(mutex);
    for (auto& [id, listener] : listeners)
      if (listener.object == object && listener.address.mSelector == selector)
        due.emplace_back(listener.address, listener.block);
  }
  for (auto& [address, block] : due) block(1, &address);
  return static_cast<int>(due.size());
}

std::size_t FakeAudioHardware::listenerCount() const {
  std::lock_guard guard(mutex);
  return listeners.size();
}

// Runs the started blocks of the device on the caller's thread and returns their number, 0 when
// none is started. They are copied first, so a block may stop or destroy its own proc while it
// runs.
int FakeAudioHardware::deliverInput(AudioObjectID device, const AudioBufferList* input) {
  std::vector<AudioDeviceIOBlock> blocks;
  {
    std::lock_guard guard(mutex);
    for (auto& [id, proc] : procs)
      if (proc.device == device && proc.started) blocks.push_back(proc.block);
  }
  // One zeroed time stamp serves for all three times, and the output list is null, so a block run
  // here must rely on neither.
  const AudioTimeStamp now{};
  for (auto& block : blocks) block(&now, input, &now, nullptr, &now);
  return static_cast<int>(blocks.size());
}
