#pragma once
// The audio hardware service as the program sees it. The fake in the tests and the
// PipeWire backend implement it; no exception crosses it, every call returns a status.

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

// Runs on a thread of the service when a watched property changes. It must only note the
// change and wake whoever waits: it may not call back into the service.
using AudioObjectPropertyListenerBlock =
    std::function<void(std::uint32_t numberAddresses, const AudioObjectPropertyAddress* addresses)>;
// Handle of a registered listener; 0 is none.
using AudioObjectPropertyListenerID = std::uintptr_t;

class AudioHardware {
 public:
  virtual ~AudioHardware() = default;

  virtual bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) = 0;
  virtual OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       std::uint32_t* outSize) = 0;
  // Copies at most *ioSize bytes into the caller's zeroed buffer and sets *ioSize to the bytes written.
  virtual OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   std::uint32_t* ioSize, void* outData) = 0;
  // A text-valued property: the status, and a text that may be absent (a null reference).
  virtual OSStatus getPropertyText(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   std::optional<std::string>* outText) = 0;

  // Sets a property that can be set: here an aggregate device's nominal sample rate (a Float64),
  // the rate its I/O procedures are to deliver, which the service converts to. Before the
  // device's first I/O procedure is made; kAudioHardwareUnknownPropertyError where the
  // service cannot.
  virtual OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t size,
                                   const void* data) = 0;

  virtual OSStatus createProcessTap(const TapDescription& description, AudioObjectID* outTap) = 0;
  virtual OSStatus createAggregateDevice(const AggregateDeviceDescription& description, AudioObjectID* outDevice) = 0;
  // The block runs on the service's own I/O thread once the device has started.
  virtual OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID* outProcId, AudioObjectID device,
                                           AudioDeviceIOBlock block) = 0;
  virtual OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID procId) = 0;
  virtual OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID procId) = 0;
  virtual OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procId) = 0;
  virtual OSStatus destroyAggregateDevice(AudioObjectID device) = 0;
  virtual OSStatus destroyProcessTap(AudioObjectID tap) = 0;

  virtual OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       AudioObjectPropertyListenerBlock listener,
                                       AudioObjectPropertyListenerID* outListener) = 0;
  virtual OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          AudioObjectPropertyListenerID listener) = 0;
};
