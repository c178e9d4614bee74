#pragma once
// The audio hardware service as the program sees it. The fake in the tests and the
// PipeWire and PulseAudio backends implement it; no exception crosses it, every call returns a status.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_types.h"

enum class TapKind {
  stereoMixdownOfProcesses,
  stereoGlobalTapButExcludeProcesses,
};

constexpr std::int32_t kCATapUnmuted = 0;
constexpr std::int32_t kCATapMutedWhenTapped = 2;

struct TapDescription {
  TapKind kind = TapKind::stereoMixdownOfProcesses;
  std::vector<AudioObjectID> processes;
  std::string name;
  bool isPrivate = false;
  std::int32_t muteBehavior = kCATapUnmuted;
  std::string uuid;  // 36-character upper-case text form
  friend bool operator==(const TapDescription&, const TapDescription&) = default;
};

struct AggregateSubTap {
  std::string uid;         // "uid"
  bool driftCompensation;  // "drift"
  friend bool operator==(const AggregateSubTap&, const AggregateSubTap&) = default;
};

// Name prefix of the private aggregate devices that captures create; the listing never
// shows a device whose name begins with it.
inline constexpr std::string_view kTapDeviceNamePrefix = "CorvanellePRO-Tap-";

// The six entries of an aggregate device description, with their dictionary keys.
struct AggregateDeviceDescription {
  std::string name;                   // "name"
  std::string uid;                    // "uid"
  bool isPrivate = false;             // "private"
  bool isStacked = false;             // "stacked"
  bool tapAutoStart = false;          // "tapautostart"
  std::vector<AggregateSubTap> taps;  // "taps"
  friend bool operator==(const AggregateDeviceDescription&, const AggregateDeviceDescription&) = default;
};

using AudioDeviceIOBlock =
    std::function<void(const AudioTimeStamp* now, const AudioBufferList* inputData, const AudioTimeStamp* inputTime,
                       AudioBufferList* outputData, const AudioTimeStamp* outputTime)>;

// Runs when a watched property changes (see addPropertyListener). It must only note the
// change and wake whoever waits: it may not call back into the service.
using AudioObjectPropertyListenerBlock =
    std::function<void(std::uint32_t numberAddresses, const AudioObjectPropertyAddress* addresses)>;
// Handle of a registered listener; 0 is none.
using AudioObjectPropertyListenerID = std::uintptr_t;

// The contract of every call below, unless its own comment says otherwise:
// - Thread: the main thread calls them, one at a time; the blocks the service runs (the I/O
//   block, the listener blocks) never call back in.
// - Waiting: a call may wait for the service's answers, and so for its own threads, but for
//   a bounded time: a few requests, each of which gives up after 2 s (a service that does not
//   answer fails the call). None waits for the caller's threads, the streamer's writer or the
//   reader of standard output.
// - Failure: a non-zero status (kAudioHardwareBadObjectError for an object the service does not
//   have, kAudioHardwareBadDeviceError for an I/O procedure it does not have on that device,
//   kAudioHardwareUnknownPropertyError for a property it does not have,
//   kAudioHardwareIllegalOperationError for a destroy of an object that a call on another
//   thread is still using, the status of the fault otherwise); an out parameter is written
//   only on success.
class AudioHardware {
 public:
  virtual ~AudioHardware() = default;

  // Whether the object has the property now (a read of it succeeds).
  virtual bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) = 0;
  // The property's size in bytes (a text counts as one reference). kAudioHardwareBadPropertySizeError
  // for a null outSize.
  virtual OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       std::uint32_t* outSize) = 0;
  // Copies at most *ioSize bytes into the caller's zeroed buffer and sets *ioSize to the bytes
  // written: a list is cut to what fits, any other value must fit whole. kAudioHardwareBadPropertySizeError
  // for a value that does not, a null ioSize, or a null buffer of a size above 0;
  // kAudioHardwareUnsupportedOperationError for a text (getPropertyText reads those).
  virtual OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   std::uint32_t* ioSize, void* outData) = 0;
  // A text-valued property: the status, and a text that may be absent (a null reference).
  virtual OSStatus getPropertyText(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   std::optional<std::string>* outText) = 0;

  // Sets a property that can be set: here an aggregate device's nominal sample rate (a Float64),
  // the rate its I/O procedures are to deliver, which the service converts to. Before the
  // device's first I/O procedure is made (kAudioHardwareUnsupportedOperationError after);
  // kAudioHardwareUnknownPropertyError where the service cannot. Waits for nothing.
  virtual OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t size,
                                   const void* data) = 0;

  // A tap of the described processes (or of all but them), which hears nothing until an
  // aggregate device around it runs. Muted when tapped, it fails with
  // kAudioDevicePermissionsError where the service lets nothing be taken from the listener.
  virtual OSStatus createProcessTap(const TapDescription& description, AudioObjectID* outTap) = 0;
  // A private device around the taps it names; kAudioHardwareBadObjectError when it names no
  // tap of ours. Makes what the tap's route needs on the service (a sink, say), and waits for it.
  virtual OSStatus createAggregateDevice(const AggregateDeviceDescription& description, AudioObjectID* outDevice) = 0;
  // Registers the block on an aggregate or input device; nothing runs yet. The block runs on
  // the service's own I/O thread once the device has started, one call at a time, and must not
  // wait: it may not take a lock that a thread of lower priority holds.
  virtual OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID* outProcId, AudioObjectID device,
                                           AudioDeviceIOBlock block) = 0;
  // Starts delivery to the block: returns once the service's stream runs, or fails (then no
  // block runs). Starting a started procedure succeeds and changes nothing.
  virtual OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID procId) = 0;
  // Stops delivery: no block runs after it returns. Gives every tapped stream back where its
  // user had it, and waits for the service to have done so. Stopping a stopped one succeeds.
  virtual OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID procId) = 0;
  // Stops it if it runs, then lets the block go, outside the service's locks (what the block
  // holds may be destroyed then).
  virtual OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procId) = 0;
  // Stops what still runs on the device, then removes what it made on the service.
  virtual OSStatus destroyAggregateDevice(AudioObjectID device) = 0;
  // Forgets the tap; waits for nothing (its device, and what that made, went before).
  virtual OSStatus destroyProcessTap(AudioObjectID tap) = 0;

  // The listener block is called once: on a thread of the service, at the first news that the
  // property changed (a device or process gone, the server lost), or on the caller's thread
  // before this returns when that has happened already. It only notes the change and wakes
  // whoever waits (see AudioObjectPropertyListenerBlock).
  virtual OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       AudioObjectPropertyListenerBlock listener,
                                       AudioObjectPropertyListenerID* outListener) = 0;
  // No call of the block runs once this has returned.
  virtual OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          AudioObjectPropertyListenerID listener) = 0;
};
