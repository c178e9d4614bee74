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
#include "base/thread_annotations.h"
#include "platform/object_table.h"
#include "platform/pipewire/pipewire_connection.h"
#include "platform/pipewire/pipewire_objects.h"
#include "platform/taps.h"

class PwLifecycle {
 public:
  explicit PwLifecycle(PwConnection& connection);
  ~PwLifecycle() CAT_REQUIRES_RELEASING(loopLock);
  PwLifecycle(const PwLifecycle&) = delete;
  PwLifecycle& operator=(const PwLifecycle&) = delete;

  // As the audio hardware's functions of the same names, with the loop lock held but for
  // destroyIOProcID, which takes it itself (the block, and the streamer it holds, are
  // released after the lock is let go). Making the private sink and starting a procedure
  // wait for the server, letting the lock go meanwhile.
  // A muting tap asks the server first whether it may move streams (waits).
  // ownApplications: what a global tap always leaves out (taps.h), read before the lock.
  OSStatus createProcessTap(const TapDescription& description, const std::vector<std::int32_t>& ownApplications,
                            AudioObjectID* outTap) CAT_REQUIRES_RELEASING(loopLock);
  OSStatus createAggregateDevice(const AggregateDeviceDescription& description, AudioObjectID* outDevice)
      CAT_REQUIRES_RELEASING(loopLock);
  // The rate an aggregate device's capture stream asks for (the stream's converter takes the
  // graph's rate to it); before its I/O procedure is made.
  OSStatus setAggregateRate(AudioObjectID device, const AudioObjectPropertyAddress& address, std::uint32_t size,
                            const void* data) CAT_REQUIRES(loopLock);
  OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID* outProcId, AudioObjectID device, AudioDeviceIOBlock block)
      CAT_REQUIRES(loopLock);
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
  void stopProc(IOProc& proc) CAT_REQUIRES_RELEASING(loopLock);
  // Makes the procedure's capture stream and connects it; false when it cannot be made.
  bool makeStream(IOProc& proc) CAT_REQUIRES(loopLock);
  // After every change while a procedure runs: a stream that has delivered nothing for too
  // long is made again, and one made again that soon stops too is the server's failure.
  void watch(IOProc& proc) CAT_REQUIRES(loopLock);

  PwConnection& connection_;
  ObjectTable<ProcessTap> taps_ CAT_GUARDED_BY(loopLock);
  ObjectTable<Aggregate> aggregates_ CAT_GUARDED_BY(loopLock);
  ObjectTable<IOProc, AudioDeviceIOProcID> procs_ CAT_GUARDED_BY(loopLock);
};
