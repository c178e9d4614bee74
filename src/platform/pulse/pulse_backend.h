#pragma once
// The audio hardware service over a PulseAudio server: the shared core (backend_core.h)
// with this backend's operations. The system object and the devices are read from the
// server's mirror (pulse_objects.h). A tap is a description until an aggregate device is made
// around it: that device is a null sink of this run (the tap sink), the tapped sink inputs are
// moved into it (pulse_tap_routing.h), and its I/O procedure is a record stream on the tap
// sink's monitor. Where the server lets no stream be moved (a sandboxed client of
// pipewire-pulse), the tap sink's monitor is only the capture's clock, and the record streams
// on the tapped inputs' monitors are added onto it; a muted tap is then refused. An input
// device's I/O procedure records the source itself.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "audio/audio_hardware.h"
#include "platform/backend_core.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_mirror.h"
#include "platform/pulse/pulse_property_listeners.h"

class PaTapGuardian;

class PaBackend {
 public:
  // The guardian may be null (taps are then not crash-safe).
  PaBackend(PaConnection& connection, PaTapGuardian* guardian);
  PaBackend(const PaBackend&) = delete;
  PaBackend& operator=(const PaBackend&) = delete;

  AudioHardware& hardware() { return core_; }
  // The processes with audio clients, as their process objects tell them (for the workspace).
  std::map<std::int32_t, ProcWorkspace::AudioClientProcess> audioClients();

 private:
  struct Aggregate;
  struct IOProc;
  static const BackendOps kOps;

  // The operations, as backend_core.h tells them.
  static void lock(void* self) CAT_ACQUIRE(loopLock, waitPermit);
  static void unlock(void* self) CAT_RELEASE(loopLock, waitPermit);
  // Each client's pid claim is checked in /proc, on a copy of the server's state.
  static bool processObjectsOp(void* self, std::optional<std::uint64_t> known, ProcessObjectsNow* now)
      CAT_EXCLUDES(loopLock);
  static OSStatus readServerObject(void* self, AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   PropertyValue* value) CAT_REQUIRES_RELEASING(loopLock);
  static OSStatus admitTap(void* self, const TapDescription& description, double* rate)
      CAT_REQUIRES_RELEASING(loopLock);
  static OSStatus makeAggregate(void* self, CoreAggregate& aggregate) CAT_REQUIRES_RELEASING(loopLock);
  static void stopAggregate(void* self, AudioObjectID device) CAT_REQUIRES_RELEASING(loopLock);
  static void releaseAggregate(void* self, CoreAggregate& aggregate) CAT_REQUIRES_RELEASING(loopLock);
  static void retap(void* self, AudioObjectID device, CoreAggregate& aggregate) CAT_REQUIRES_RELEASING(loopLock);
  static OSStatus makeProc(void* self, CoreIOProc& proc, const CoreAggregate* aggregate)
      CAT_REQUIRES_RELEASING(loopLock);
  static OSStatus startProc(void* self, CoreIOProc& proc, CoreAggregate* aggregate, bool first)
      CAT_REQUIRES_RELEASING(loopLock);
  static void stopProc(void* self, CoreIOProc& proc, CoreAggregate* aggregate, bool last)
      CAT_REQUIRES_RELEASING(loopLock);
  // Ends the router thread, which reads the core's tables.
  static void shutdown(void* self) CAT_REQUIRES_RELEASING(loopLock);
  static OSStatus addListener(void* self, AudioObjectID object, const AudioObjectPropertyAddress& address,
                              AudioObjectPropertyListenerBlock listener, AudioObjectPropertyListenerID* outListener)
      CAT_REQUIRES_RELEASING(loopLock);
  static OSStatus removeListener(void* self, AudioObjectPropertyListenerID listener) CAT_REQUIRES(loopLock);

  // Taps of runs that died without their guardian.
  void sweepDeadTaps() CAT_REQUIRES_RELEASING(loopLock);
  // Moves the sink inputs that appeared into the running taps, on a thread of its own.
  void runRouter() CAT_EXCLUDES(loopLock);
  // Takes the step on the device's routing with no other thread inside it: the router and the
  // main thread both reach a routing, and either may wait for the server in it. The device is
  // looked up again after every wait; false when it is gone. While the step runs, the device
  // stays.
  enum class RoutingStep { start, routeNewInputs, stop, select };
  bool withRouting(AudioObjectID device, RoutingStep step) CAT_REQUIRES_RELEASING(loopLock);

  PaConnection& connection_;
  PaTapGuardian* guardian_;
  const std::string ownIdentity_;  // this process as its tap sinks name their owner
  PaPropertyListeners listeners_ CAT_GUARDED_BY(loopLock);
  bool routerStarted_ CAT_GUARDED_BY(loopLock) = false;
  bool routerRunning_ CAT_GUARDED_BY(loopLock) = false;
  bool routerQuit_ CAT_GUARDED_BY(loopLock) = false;  // the backend goes: the router ends
  // Whether the server lets us move streams: asked once, at the first tap.
  std::optional<PaStreamMoves> moves_ CAT_GUARDED_BY(loopLock);
  bool newInputs_ CAT_GUARDED_BY(loopLock) = false;  // a sink input appeared: the router looks for inputs to tap
  BackendCore core_;  // last: it goes first, while what its operations use is still there
};
