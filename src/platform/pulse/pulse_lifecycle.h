#pragma once
// Taps, aggregate devices and I/O procedures over a PulseAudio server. A tap is a
// description until an aggregate device is made around it: that device is a null sink of
// this run (the tap sink), the tapped sink inputs are moved into it (pulse_tap_routing.h),
// and its I/O procedure is a record stream on the tap sink's monitor. An input device's I/O
// procedure records the source itself.

#include <cstdint>
#include <memory>

#include "audio/audio_hardware.h"
#include "platform/object_table.h"
#include "platform/property_value.h"

class PaConnection;
class PaTapGuardian;

class PaLifecycle {
 public:
  // The guardian may be null (taps are then not crash-safe).
  PaLifecycle(PaConnection& connection, PaTapGuardian* guardian);
  ~PaLifecycle();  // loop lock held
  PaLifecycle(const PaLifecycle&) = delete;
  PaLifecycle& operator=(const PaLifecycle&) = delete;

  // As the audio hardware's functions of the same names, with the loop lock held but for
  // destroyIOProcID, which takes it itself.
  OSStatus createProcessTap(const TapDescription& description, AudioObjectID* outTap);
  OSStatus createAggregateDevice(const AggregateDeviceDescription& description, AudioObjectID* outDevice);
  OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID* outProcId, AudioObjectID device, AudioDeviceIOBlock block);
  OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID procId);
  OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID procId);
  OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procId);
  OSStatus destroyAggregateDevice(AudioObjectID device);
  OSStatus destroyProcessTap(AudioObjectID tap);

  // Properties of taps and aggregate devices, with the loop lock held.
  OSStatus readTap(AudioObjectID object, AudioObjectPropertySelector selector, PropertyValue* value) const;
  OSStatus readAggregate(AudioObjectID object, const AudioObjectPropertyAddress& address, PropertyValue* value) const;

 private:
  struct Tap;
  struct Aggregate;
  struct IOProc;
  // Taps of runs that died without their guardian.
  void sweepDeadTaps();
  void stopProc(IOProc& proc);
  // Moves the sink inputs that appeared into the running taps, on a thread of its own.
  void runRouter();

  PaConnection& connection_;
  PaTapGuardian* guardian_;
  ObjectTable<Tap> taps_;
  ObjectTable<Aggregate> aggregates_;
  ObjectTable<IOProc, AudioDeviceIOProcID> procs_;
  bool routerStarted_ = false;
  bool newInputs_ = false;  // a sink input appeared: the router looks for inputs to tap
};
