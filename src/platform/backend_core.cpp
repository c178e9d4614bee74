/*
 * Answers the audio hardware calls by checking their objects in the core's own tables and handing
 * the server's share of the work to the backend's operations. Most entry points hold the loop's
 * lock through Lock; process objects go another way, from a cached list under processesLock_. An
 * operation may let the loop's lock go while it waits, so a call counts itself as a user of the
 * device or procedure it points to, and destroying one with users is refused. Where a loop may
 * wait, ids are copied first and each is looked up again. A tap comes before its aggregate device,
 * and a device before its procedures.
 */
#include "platform/backend_core.h"

#include "platform/object_ids.h"

// The backend's loop lock, taken by the core's entry points: they run on the program's own
// threads, so it grants the right to wait.
class CAT_SCOPED_CAPABILITY BackendCore::Lock {
 public:
  explicit Lock(const BackendCore& core) CAT_ACQUIRE(loopLock, waitPermit) : core_(core) {
    core_.ops_.lock(core_.backend_);
  }
  ~Lock() CAT_RELEASE() { core_.ops_.unlock(core_.backend_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  // The guard only refers to the core, so it must end before the core does.
  const BackendCore& core_;
};

namespace {

// Holds an object in use across a call's waits.
struct InUse {
  // A count and not a flag, because several calls may wait on one object: 1 becomes 2 and then 1
  // again, and the object stays held. Declare it after the Lock, so that the count drops while the
  // lock is still held.
  explicit InUse(int& users) : users_(users) { ++users_; }
  ~InUse() { --users_; }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;
  int& users_;
};

}  // namespace

BackendCore::~BackendCore() {
  // The guard is a local of this body, so it unlocks before the members are destroyed. That is why
  // the tables are emptied by hand below.
  Lock lock(*this);
  // Must come before the tables are emptied: the backend may still be reading them until this
  // returns.
  if (ops_.shutdown) ops_.shutdown(backend_);
  // What the procedures and devices hold of the server goes with the lock held.
  procs_.byId.clear();
  aggregates_.byId.clear();
}

// Gives copies of the ids, so a caller may wait between them; each id must then be looked up
// again, as its device may be gone.
std::vector<AudioObjectID> BackendCore::aggregateIds() const {
  std::vector<AudioObjectID> ids;
  for (const auto& [id, aggregate] : aggregates_.byId) ids.push_back(id);
  return ids;
}

// ---- properties ------------------------------------------------------------------------

const ProcessList& BackendCore::currentProcesses() {
  ProcessObjectsNow now;
  // Before the first computation no generation is passed, so a server state numbered 0 is not
  // mistaken for the cached one. Afterwards, with 7 cached and the state still at 7, the operation
  // returns false and the cached list serves.
  const auto known = processes_.computed ? std::optional(processes_.generation) : std::nullopt;
  if (!ops_.processObjects(backend_, known, &now)) return processes_;
  // The app ids nobody claimed come from /proc, without holding up the loop.
  processes_ = resolveProcessList(std::move(now.processes), now.generation);
  // A reference into the cache: it holds only as long as the caller keeps processesLock_.
  return processes_;
}

std::vector<ProcessObject> BackendCore::processObjects() {
  MutexLock guard(processesLock_);
  // Copied out before the guard ends, so the caller needs no lock for the result.
  return currentProcesses().processes;
}

OSStatus BackendCore::read(AudioObjectID object, const AudioObjectPropertyAddress& address, PropertyValue* value) {
  const AudioObjectPropertySelector selector = address.mSelector;
  // Handled before the loop's lock is taken: processesLock_ comes first in the lock order, and the
  // operation behind currentProcesses() is called without the loop's lock.
  if (inObjectRange(object, kProcessObjectBase) ||
      (object == kAudioObjectSystemObject && selector == kAudioHardwarePropertyProcessObjectList)) {
    MutexLock guard(processesLock_);
    const ProcessList& processes = currentProcesses();
    if (object == kAudioObjectSystemObject) return readProcessObjectList(processes, value);
    return readProcessObject(processes, object, selector, value);
  }
  Lock lock(*this);
  // Taps and aggregate devices exist only in the core's tables, so they are answered from there
  // and the server is not asked.
  if (inObjectRange(object, kTapObjectBase)) return readTapObject(taps_, object, selector, value);
  if (inObjectRange(object, kAggregateObjectBase)) {
    const CoreAggregate* aggregate = findObject(aggregates_, object);
    if (!aggregate) return kAudioHardwareBadObjectError;
    return readAggregateDevice(aggregate->description, aggregate->rate, address, value);
  }
  return ops_.readServerObject(backend_, object, address, value);
}

bool BackendCore::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  return hasPropertyValue([&](PropertyValue* value) { return read(object, address, value); });
}

OSStatus BackendCore::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          std::uint32_t* outSize) {
  // Reads the whole value just to measure it. A later getPropertyData reads anew, so a list may
  // have changed its size in between.
  return readPropertyDataSize([&](PropertyValue* value) { return read(object, address, value); }, outSize);
}

OSStatus BackendCore::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                      std::uint32_t* ioSize, void* outData) {
  return readPropertyData([&](PropertyValue* value) { return read(object, address, value); }, ioSize, outData);
}

OSStatus BackendCore::getPropertyText(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                      std::optional<std::string>* outText) {
  return readPropertyText([&](PropertyValue* value) { return read(object, address, value); }, outText);
}

OSStatus BackendCore::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                      std::uint32_t size, const void* data) {
  // Leaves before the lock is taken, because retap() reads /proc first and then locks for itself.
  if (inObjectRange(object, kTapObjectBase)) return retap(object, address, size, data);
  if (!ops_.setsRate || !inObjectRange(object, kAggregateObjectBase)) return kAudioHardwareUnknownPropertyError;
  Lock lock(*this);
  CoreAggregate* aggregate = findObject(aggregates_, object);
  if (!aggregate) return kAudioHardwareBadObjectError;
  // The rate is the capture stream's: fixed once a procedure is made.
  for (const auto& [id, proc] : procs_.byId)
    if (proc->device == object) return kAudioHardwareUnsupportedOperationError;
  // Only the stored rate changes and no operation is called: the backend meets the new rate when
  // makeProc is given the device.
  return deliveredRateOf(address, size, data, &aggregate->rate);
}

// ---- taps and aggregate devices --------------------------------------------------------

OSStatus BackendCore::retap(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t size,
                            const void* data) {
  const std::vector<std::int32_t> own = ownApplications();  // reads /proc: not under the lock
  Lock lock(*this);
  ProcessTap* tap = findObject(taps_, object);
  if (!tap) return kAudioHardwareBadObjectError;
  // On failure the devices built around the tap are left alone.
  if (const OSStatus status = retapObject(*tap, address, size, data, own); status != kAudioHardwareNoError)
    return status;
  // The devices made around it follow (each routes anew, and may wait).
  std::vector<AudioObjectID> devices;
  // A device holds a copy of its tap and not its object id, so the two are matched by the
  // description's uuid.
  for (const auto& [id, aggregate] : aggregates_.byId)
    if (aggregate->tap.description.uuid == tap->description.uuid) devices.push_back(id);
  // Copied because the first ops_.retap may let the lock go, and the tap may then be destroyed;
  // the pointer is not used after this line.
  const ProcessTap now = *tap;
  for (AudioObjectID id : devices) {
    CoreAggregate* aggregate = findObject(aggregates_, id);
    // The device may have been destroyed while an earlier one waited.
    if (!aggregate) continue;
    const InUse inUse(aggregate->users);
    // The description and selection are taken over, but not the rate: the device keeps the one it
    // was made with or the host set.
    aggregate->tap.description = now.description;
    aggregate->tap.selection = now.selection;
    if (ops_.retap) ops_.retap(backend_, id, *aggregate);
  }
  return kAudioHardwareNoError;
}

OSStatus BackendCore::createProcessTap(const TapDescription& description, AudioObjectID* outTap) {
  const std::vector<std::int32_t> own = ownApplications();  // reads /proc: not under the lock
  Lock lock(*this);
  double rate = 0;
  // The backend may refuse the tap and otherwise gives its rate. This comes before the table is
  // touched, so a refusal leaves nothing to undo.
  if (const OSStatus status = ops_.admitTap(backend_, description, &rate); status != kAudioHardwareNoError)
    return status;
  return createTapObject(taps_, description, rate, own, outTap);
}

OSStatus BackendCore::createAggregateDevice(const AggregateDeviceDescription& description, AudioObjectID* outDevice) {
  if (!outDevice || description.uid.empty()) return kAudioHardwareUnspecifiedError;
  Lock lock(*this);
  const ProcessTap* tap = tapOfDevice(taps_, description);
  if (!tap) return kAudioHardwareBadObjectError;
  auto aggregate = std::make_unique<CoreAggregate>();
  aggregate->description = description;
  aggregate->tap = *tap;  // a copy: the tap may be destroyed while the device is made
  aggregate->rate = tap->rate;
  // The device is not in the table yet, so no other call can find it during the wait, and on
  // failure it simply goes with its pointer.
  if (const OSStatus status = ops_.makeAggregate(backend_, *aggregate); status != kAudioHardwareNoError) return status;
  *outDevice = addObject(aggregates_, std::move(aggregate));
  return kAudioHardwareNoError;
}

OSStatus BackendCore::destroyAggregateDevice(AudioObjectID device) {
  Lock lock(*this);
  CoreAggregate* aggregate = findObject(aggregates_, device);
  if (!aggregate) return kAudioHardwareBadObjectError;
  // Both user checks come before anything is stopped, so a refused call leaves the device and its
  // procedures as they were.
  if (aggregate->users > 0) return kAudioHardwareIllegalOperationError;
  for (auto& [id, proc] : procs_.byId)
    if (proc->device == device && proc->users > 0) return kAudioHardwareIllegalOperationError;
  // Stopping waits, and the table may change meanwhile: its ids are walked, each looked up.
  std::vector<AudioDeviceIOProcID> ofDevice;
  for (const auto& [id, proc] : procs_.byId)
    if (proc->device == device) ofDevice.push_back(id);
  for (AudioDeviceIOProcID id : ofDevice) {
    CoreIOProc* proc = procOfDevice(procs_, id, device);
    if (!proc) continue;
    {
      // The inner block ends this hold as soon as the stop has returned, before the parts are
      // dropped.
      const InUse inUse(proc->users);
      stopProc(*proc);
    }
    // The procedure itself stays in the table without parts: deviceStart refuses it from now on,
    // and destroyIOProcID still has to remove it.
    proc->parts.reset();  // with its device gone it never starts again
  }
  if (ops_.stopAggregate) ops_.stopAggregate(backend_, device);
  // Taken out before the release, which may wait: other calls no longer find the device by then.
  std::unique_ptr<CoreAggregate> taken = takeObject(aggregates_, device);
  if (taken) ops_.releaseAggregate(backend_, *taken);
  return kAudioHardwareNoError;
}

OSStatus BackendCore::destroyProcessTap(AudioObjectID tap) {
  Lock lock(*this);
  // Needs no check for users: aggregate devices work from their own copy of the tap.
  return takeObject(taps_, tap) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

// ---- I/O procedures --------------------------------------------------------------------

OSStatus BackendCore::createIOProcIDWithBlock(AudioDeviceIOProcID* outProcId, AudioObjectID device,
                                              AudioDeviceIOBlock block) {
  if (!outProcId || !block) return kAudioHardwareUnspecifiedError;
  Lock lock(*this);
  CoreAggregate* aggregate = findObject(aggregates_, device);
  // An input device is checked by its id range alone; whether it exists is left to makeProc. An
  // aggregate device must be in the table.
  if (!aggregate && !inObjectRange(device, kDeviceObjectBase)) return kAudioHardwareBadObjectError;
  auto proc = std::make_unique<CoreIOProc>();
  proc->device = device;
  proc->block = std::move(block);
  std::optional<InUse> inUse;
  if (aggregate) inUse.emplace(aggregate->users);
  // The procedure gets its id only after this succeeds, so nobody can start or destroy it half
  // made.
  if (const OSStatus status = ops_.makeProc(backend_, *proc, aggregate); status != kAudioHardwareNoError) return status;
  *outProcId = addObject(procs_, std::move(proc));
  return kAudioHardwareNoError;
}

OSStatus BackendCore::deviceStart(AudioObjectID device, AudioDeviceIOProcID procId) {
  Lock lock(*this);
  CoreIOProc* proc = procOfDevice(procs_, procId, device);
  // A procedure without parts has lost its aggregate device.
  if (!proc || !proc->parts) return kAudioHardwareBadDeviceError;
  // Starts do not add up: a second one succeeds without reaching the backend, and a single stop
  // ends the procedure.
  if (proc->running) return kAudioHardwareNoError;
  CoreAggregate* aggregate = findObject(aggregates_, device);
  // For an input device a null aggregate is normal; for an id in the aggregate range it means the
  // device is gone.
  if (inObjectRange(device, kAggregateObjectBase) && !aggregate) return kAudioHardwareBadDeviceError;
  // Both stay while the start waits: neither is destroyed while in use.
  const InUse procInUse(proc->users);
  std::optional<InUse> aggregateInUse;
  if (aggregate) aggregateInUse.emplace(aggregate->users);
  const bool first = aggregate && aggregate->runningProcs == 0;
  if (const OSStatus status = ops_.startProc(backend_, *proc, aggregate, first); status != kAudioHardwareNoError)
    return status;
  // Set only after success, so a failed start leaves the count as it was and may be tried again.
  proc->running = true;
  if (aggregate) ++aggregate->runningProcs;
  return kAudioHardwareNoError;
}

// The caller holds the procedure in use, since the backend's stop may let the lock go.
void BackendCore::stopProc(CoreIOProc& proc) {
  if (!proc.running) return;
  // Cleared before the wait, so a second stop arriving meanwhile returns above and does not lower
  // the count twice.
  proc.running = false;
  CoreAggregate* aggregate = findObject(aggregates_, proc.device);
  // With two procedures running, the first stop takes the count from 2 to 1 and the second from 1
  // to 0, which alone is the last. For an input device there is no count and last stays false.
  const bool last = aggregate && --aggregate->runningProcs == 0;
  ops_.stopProc(backend_, proc, aggregate, last);
}

OSStatus BackendCore::deviceStop(AudioObjectID device, AudioDeviceIOProcID procId) {
  Lock lock(*this);
  CoreIOProc* proc = procOfDevice(procs_, procId, device);
  if (!proc) return kAudioHardwareBadDeviceError;
  const InUse inUse(proc->users);
  // Stopping a procedure that is not running also succeeds.
  stopProc(*proc);
  return kAudioHardwareNoError;
}

OSStatus BackendCore::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procId) {
  // Declared outside the block so that it outlives the lock.
  std::unique_ptr<CoreIOProc> proc;
  {
    Lock lock(*this);
    CoreIOProc* found = procOfDevice(procs_, procId, device);
    if (!found) return kAudioHardwareBadDeviceError;
    if (found->users > 0) return kAudioHardwareIllegalOperationError;
    {
      const InUse inUse(found->users);  // stays while the stop waits
      stopProc(*found);
    }
    found->parts.reset();  // its stream goes with the lock held
    proc = takeObject(procs_, procId);
  }
  // The block, and the streamer it holds, go outside the loop's lock.
  proc.reset();
  return kAudioHardwareNoError;
}

// ---- property listeners ------------------------------------------------------------------

OSStatus BackendCore::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          AudioObjectPropertyListenerBlock listener,
                                          AudioObjectPropertyListenerID* outListener) {
  Lock lock(*this);
  return ops_.addListener(backend_, object, address, std::move(listener), outListener);
}

OSStatus BackendCore::removePropertyListener(AudioObjectID, const AudioObjectPropertyAddress&,
                                             AudioObjectPropertyListenerID listener) {
  // The listener's id alone identifies it; object and address are ignored.
  Lock lock(*this);
  return ops_.removeListener(backend_, listener);
}
