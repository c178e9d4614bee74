#pragma once
// Taps, aggregate devices and I/O procedures over a PipeWire graph. A tap is a description
// until an aggregate device is made around it; the device's I/O procedure is a capture
// stream that the tapped streams are linked into (muted: moved to a private null sink whose
// monitor is linked into it; pipewire_tap_routing.h).
// An input device's I/O procedure records the device itself, through links of ours.

#include <cstdint>
#include <map>
#include <memory>

#include "audio/audio_hardware.h"
#include "platform/object_table.h"
#include "platform/pipewire/pipewire_objects.h"

class PwConnection;

class PwLifecycle {
 public:
  explicit PwLifecycle(PwConnection& connection);
  ~PwLifecycle();  // loop lock held
  PwLifecycle(const PwLifecycle&) = delete;
  PwLifecycle& operator=(const PwLifecycle&) = delete;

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
  void stopProc(IOProc& proc);
  // Makes the procedure's capture stream and connects it; false when it cannot be made.
  bool makeStream(IOProc& proc);
  // After every change while a procedure runs: a stream that has delivered nothing for too
  // long is made again, and one made again that soon stops too is the server's failure.
  void watch(IOProc& proc);

  PwConnection& connection_;
  ObjectTable<Tap> taps_;
  ObjectTable<Aggregate> aggregates_;
  ObjectTable<IOProc, AudioDeviceIOProcID> procs_;
};
