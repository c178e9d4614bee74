#pragma once
// The audio hardware service as every backend gives it: one core that owns the tables of
// taps, aggregate devices and I/O procedures, checks every call's objects, takes the loop's
// lock and caches the process objects, behind a small table of operations each backend fills
// with what it does its own way (pipewire_backend.h, pulse_backend.h).
//
// Every operation gets the backend's own pointer first. Those the core calls with the loop's
// lock held and the right to wait may let the lock go while they wait for the server (their
// implementations are marked CAT_REQUIRES_RELEASING): other threads may then call the core,
// but only the thread that made an object destroys it, and an object in use by a waiting call
// is not destroyed (kAudioHardwareIllegalOperationError).

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "audio/audio_hardware.h"
#include "base/thread_annotations.h"
#include "platform/loop_lock.h"
#include "platform/object_table.h"
#include "platform/process_list.h"
#include "platform/property_value.h"
#include "platform/taps.h"

// An aggregate device: what every backend keeps of it, and the backend's own part.
struct CoreAggregate {
  AggregateDeviceDescription description;
  ProcessTap tap;   // as it was when the device was made
  double rate = 0;  // the tap's, or what the host set before its procedure was made
  int runningProcs = 0;
  int users = 0;                // calls that wait while they use it
  std::shared_ptr<void> parts;  // the backend's: its sink, its routing
};

// An I/O procedure of a tap's aggregate device or of an input device.
struct CoreIOProc {
  AudioObjectID device = 0;
  AudioDeviceIOBlock block;
  bool running = false;
  int users = 0;
  std::shared_ptr<void> parts;  // the backend's: its settings, its stream
};

// The process objects of the server's state as it is now.
struct ProcessObjectsNow {
  std::uint64_t generation = 0;
  std::vector<ProcessObject> processes;  // app ids as the server claims them; /proc fills in the rest
};

class BackendCore;

struct BackendOps {
  // The backend's loop lock, for the core's entry points (it grants the right to wait).
  void (*lock)(void* backend);
  void (*unlock)(void* backend);

  // Called without the lock: the process objects, unless the state is still the generation
  // known (absent: none is). Reads /proc only outside the loop's lock.
  bool (*processObjects)(void* backend, std::optional<std::uint64_t> known, ProcessObjectsNow* now);
  // The system object's and the devices' properties; kAudioHardwareBadObjectError for any
  // other object. May wait.
  OSStatus (*readServerObject)(void* backend, AudioObjectID object, const AudioObjectPropertyAddress& address,
                               PropertyValue* value);
  // Whether the host may set an aggregate device's nominal rate (the server then converts).
  bool setsRate;

  // May the tap be made, and at what rate does it deliver. May wait.
  OSStatus (*admitTap)(void* backend, const TapDescription& description, double* rate);
  // Makes the backend's part of an aggregate device around its tap. May wait.
  OSStatus (*makeAggregate)(void* backend, CoreAggregate& aggregate);
  // The device's procedures are stopped: it leaves the table after this returns, with no wait
  // between (may be null). May wait.
  void (*stopAggregate)(void* backend, AudioObjectID device);
  // Out of the table: what the server holds of it goes. May wait.
  void (*releaseAggregate)(void* backend, CoreAggregate& aggregate);
  // The device's tap takes other processes now (aggregate.tap): the routing follows at once.
  // May wait.
  void (*retap)(void* backend, AudioObjectID device, CoreAggregate& aggregate);
  // Fills in a procedure's part: of an aggregate device when it is given, else of the input
  // device the procedure names. May wait.
  OSStatus (*makeProc)(void* backend, CoreIOProc& proc, const CoreAggregate* aggregate);
  // Starts a procedure; first: no other of its aggregate device runs. On failure nothing of it
  // is left running. May wait.
  OSStatus (*startProc)(void* backend, CoreIOProc& proc, CoreAggregate* aggregate, bool first);
  // Stops a running procedure; last: it was its aggregate device's last. May wait.
  void (*stopProc)(void* backend, CoreIOProc& proc, CoreAggregate* aggregate, bool last);
  // The core goes: whatever of the backend still reads its tables ends first (may be null).
  // May wait.
  void (*shutdown)(void* backend);

  // A property listener (what is already known is told at once). May wait.
  OSStatus (*addListener)(void* backend, AudioObjectID object, const AudioObjectPropertyAddress& address,
                          AudioObjectPropertyListenerBlock listener, AudioObjectPropertyListenerID* outListener);
  OSStatus (*removeListener)(void* backend, AudioObjectPropertyListenerID listener);
};

class BackendCore final : public AudioHardware {
 public:
  BackendCore(const BackendOps& ops, void* backend) : ops_(ops), backend_(backend) {}
  ~BackendCore() override;
  BackendCore(const BackendCore&) = delete;
  BackendCore& operator=(const BackendCore&) = delete;

  bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override;
  OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               std::uint32_t* outSize) override;
  OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t* ioSize,
                           void* outData) override;
  OSStatus getPropertyText(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           std::optional<std::string>* outText) override;
  OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t size,
                           const void* data) override;
  OSStatus createProcessTap(const TapDescription& description, AudioObjectID* outTap) override;
  OSStatus createAggregateDevice(const AggregateDeviceDescription& description, AudioObjectID* outDevice) override;
  OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID* outProcId, AudioObjectID device,
                                   AudioDeviceIOBlock block) override;
  OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID procId) override;
  OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID procId) override;
  OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procId) override;
  OSStatus destroyAggregateDevice(AudioObjectID device) override;
  OSStatus destroyProcessTap(AudioObjectID tap) override;
  OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               AudioObjectPropertyListenerBlock listener,
                               AudioObjectPropertyListenerID* outListener) override;
  OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  AudioObjectPropertyListenerID listener) override;

  // The process objects of the server's state as it is now, with their app ids.
  std::vector<ProcessObject> processObjects() CAT_EXCLUDES(loopLock);

  // For the backend's own threads and listeners, with the loop's lock held.
  CoreAggregate* aggregate(AudioObjectID device) CAT_REQUIRES(loopLock) { return findObject(aggregates_, device); }
  std::vector<AudioObjectID> aggregateIds() const CAT_REQUIRES(loopLock);

 private:
  class Lock;
  OSStatus read(AudioObjectID object, const AudioObjectPropertyAddress& address, PropertyValue* value);
  const ProcessList& currentProcesses() CAT_REQUIRES(processesLock_) CAT_EXCLUDES(loopLock);
  void stopProc(CoreIOProc& proc) CAT_REQUIRES_RELEASING(loopLock);
  OSStatus retap(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t size, const void* data);

  const BackendOps ops_;
  void* const backend_;
  ObjectTable<ProcessTap> taps_ CAT_GUARDED_BY(loopLock){kTapObjectBase};
  ObjectTable<CoreAggregate> aggregates_ CAT_GUARDED_BY(loopLock){kAggregateObjectBase};
  ObjectTable<CoreIOProc, AudioDeviceIOProcID> procs_ CAT_GUARDED_BY(loopLock);
  Mutex processesLock_;  // taken before the loop's lock, never after
  ProcessList processes_ CAT_GUARDED_BY(processesLock_);
};

// A backend's part of an object, as its operations made it.
template <typename Parts>
Parts& partsOf(const std::shared_ptr<void>& parts) {
  return *static_cast<Parts*>(parts.get());
}
