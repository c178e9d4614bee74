#pragma once
// Taps, aggregate devices and I/O procedures over a PulseAudio server. A tap is a
// description until an aggregate device is made around it: that device is a null sink of
// this run (the tap sink), the tapped sink inputs are moved into it (pulse_tap_routing.h),
// and its I/O procedure is a record stream on the tap sink's monitor. Where the server lets no
// stream be moved (a sandboxed client of pipewire-pulse), the tap sink's monitor is only the
// capture's clock, and the record streams on the tapped inputs' monitors are added onto it;
// a muted tap is then refused. An input device's I/O procedure records the source itself.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/audio_hardware.h"
#include "platform/object_table.h"
#include "platform/property_value.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_mirror.h"
#include "platform/taps.h"

class PaTapGuardian;

class PaLifecycle {
 public:
  // The guardian may be null (taps are then not crash-safe). ownIdentity: this process as its
  // tap sinks name their owner (processIdentityText).
  PaLifecycle(PaConnection& connection, PaTapGuardian* guardian, std::string ownIdentity);
  // Waits for the router thread to end, letting the lock go meanwhile.
  ~PaLifecycle() CAT_REQUIRES_RELEASING(loopLock);
  PaLifecycle(const PaLifecycle&) = delete;
  PaLifecycle& operator=(const PaLifecycle&) = delete;

  // As the audio hardware's functions of the same names, with the loop lock held but for
  // destroyIOProcID, which takes it itself (the block, and the streamer it holds, are
  // released after the lock is let go). What waits for the server lets the lock go meanwhile.
  // ownApplications: what a global tap always leaves out (taps.h), read before the lock.
  OSStatus createProcessTap(const TapDescription& description, const std::vector<std::int32_t>& ownApplications,
                            AudioObjectID* outTap) CAT_REQUIRES_RELEASING(loopLock);
  OSStatus createAggregateDevice(const AggregateDeviceDescription& description, AudioObjectID* outDevice)
      CAT_REQUIRES_RELEASING(loopLock);
  OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID* outProcId, AudioObjectID device, AudioDeviceIOBlock block)
      CAT_REQUIRES_RELEASING(loopLock);
  OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID procId) CAT_REQUIRES_RELEASING(loopLock);
  OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID procId) CAT_REQUIRES_RELEASING(loopLock);
  OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procId) CAT_EXCLUDES(loopLock);
  OSStatus destroyAggregateDevice(AudioObjectID device) CAT_REQUIRES_RELEASING(loopLock);
  OSStatus destroyProcessTap(AudioObjectID tap) CAT_REQUIRES(loopLock);

  // Properties of taps and aggregate devices.
  OSStatus readTap(AudioObjectID object, AudioObjectPropertySelector selector, PropertyValue* value) const
      CAT_REQUIRES(loopLock);
  OSStatus readAggregate(AudioObjectID object, const AudioObjectPropertyAddress& address, PropertyValue* value) const
      CAT_REQUIRES(loopLock);

 private:
  struct Aggregate;
  struct IOProc;
  // Taps of runs that died without their guardian.
  void sweepDeadTaps() CAT_REQUIRES_RELEASING(loopLock);
  void stopProc(IOProc& proc) CAT_REQUIRES_RELEASING(loopLock);
  // Moves the sink inputs that appeared into the running taps, on a thread of its own.
  void runRouter() CAT_EXCLUDES(loopLock);
  // Takes the step on the device's routing with no other thread inside it: the router and the
  // main thread both reach a routing, and either may wait for the server in it. The device is
  // looked up again after every wait; false when it is gone. While the step runs, the device
  // stays.
  enum class RoutingStep { start, routeNewInputs, stop };
  bool withRouting(AudioObjectID device, RoutingStep step) CAT_REQUIRES_RELEASING(loopLock);

  PaConnection& connection_;
  PaTapGuardian* guardian_;
  const std::string ownIdentity_;
  ObjectTable<ProcessTap> taps_ CAT_GUARDED_BY(loopLock);
  ObjectTable<Aggregate> aggregates_ CAT_GUARDED_BY(loopLock);
  ObjectTable<IOProc, AudioDeviceIOProcID> procs_ CAT_GUARDED_BY(loopLock);
  bool routerStarted_ CAT_GUARDED_BY(loopLock) = false;
  bool routerRunning_ CAT_GUARDED_BY(loopLock) = false;
  bool routerQuit_ CAT_GUARDED_BY(loopLock) = false;  // the lifecycle goes: the router ends
  // Whether the server lets us move streams: asked once, at the first tap.
  std::optional<PaStreamMoves> moves_ CAT_GUARDED_BY(loopLock);
  bool newInputs_ CAT_GUARDED_BY(loopLock) = false;  // a sink input appeared: the router looks for inputs to tap
};
