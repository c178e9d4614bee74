#pragma once
// The audio hardware service over a PipeWire graph: the shared core (backend_core.h) with
// this backend's operations. The system object and the devices are read from the mirror
// (pipewire_objects.h). A tap is a description until an aggregate device is made around it;
// the device's I/O procedure is a capture stream that the tapped streams are linked into
// (muted: moved to a private null sink whose monitor is linked into it;
// pipewire_tap_routing.h). An input device's I/O procedure records the device itself,
// through links of ours.

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/audio_hardware.h"
#include "base/thread_annotations.h"
#include "platform/backend_core.h"
#include "platform/pipewire/pipewire_connection.h"
#include "platform/pipewire/pipewire_property_listeners.h"

class PwBackend {
 public:
  explicit PwBackend(PwConnection& connection);
  PwBackend(const PwBackend&) = delete;
  PwBackend& operator=(const PwBackend&) = delete;

  AudioHardware& hardware() { return core_; }
  // The process objects of the graph as it is now, with their app ids.
  std::vector<ProcessObject> processObjects() { return core_.processObjects(); }

 private:
  struct Aggregate;
  struct IOProc;
  static const BackendOps kOps;

  // The operations, as backend_core.h tells them.
  static void lock(void* self) CAT_ACQUIRE(loopLock, waitPermit);
  static void unlock(void* self) CAT_RELEASE(loopLock, waitPermit);
  static bool processObjectsOp(void* self, std::optional<std::uint64_t> known, ProcessObjectsNow* now)
      CAT_EXCLUDES(loopLock);
  static OSStatus readServerObject(void* self, AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   PropertyValue* value) CAT_REQUIRES_RELEASING(loopLock);
  // A tap that mutes asks the server first whether it may move streams.
  static OSStatus admitTap(void* self, const TapDescription& description, double* rate)
      CAT_REQUIRES_RELEASING(loopLock);
  static OSStatus makeAggregate(void* self, CoreAggregate& aggregate) CAT_REQUIRES_RELEASING(loopLock);
  static void releaseAggregate(void* self, CoreAggregate& aggregate) CAT_REQUIRES_RELEASING(loopLock);
  static void retap(void* self, AudioObjectID device, CoreAggregate& aggregate) CAT_REQUIRES(loopLock);
  static OSStatus makeProc(void* self, CoreIOProc& proc, const CoreAggregate* aggregate)
      CAT_REQUIRES_RELEASING(loopLock);
  static OSStatus startProc(void* self, CoreIOProc& proc, CoreAggregate* aggregate, bool first)
      CAT_REQUIRES_RELEASING(loopLock);
  static void stopProcOp(void* self, CoreIOProc& proc, CoreAggregate* aggregate, bool last)
      CAT_REQUIRES_RELEASING(loopLock);
  static void shutdown(void* self) CAT_REQUIRES_RELEASING(loopLock);
  static OSStatus addListener(void* self, AudioObjectID object, const AudioObjectPropertyAddress& address,
                              AudioObjectPropertyListenerBlock listener, AudioObjectPropertyListenerID* outListener)
      CAT_REQUIRES(loopLock);
  static OSStatus removeListener(void* self, AudioObjectPropertyListenerID listener) CAT_REQUIRES(loopLock);

  void stopProc(CoreIOProc& proc, IOProc& parts, CoreAggregate* aggregate, bool last) CAT_REQUIRES_RELEASING(loopLock);
  // Makes the procedure's capture stream and connects it; false when it cannot be made.
  bool makeStream(const CoreIOProc& proc, IOProc& parts) CAT_REQUIRES(loopLock);
  // After every change while a procedure runs: a stream that has delivered nothing for too
  // long is made again, and one made again that soon stops too is the server's failure.
  void watch(const CoreIOProc& proc, IOProc& parts) CAT_REQUIRES(loopLock);

  PwConnection& connection_;
  std::unique_ptr<PwPropertyListeners> listeners_ CAT_PT_GUARDED_BY(loopLock);
  BackendCore core_;  // last: it goes first, while what its operations use is still there
};
