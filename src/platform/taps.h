#pragma once
// What every backend's process taps and aggregate devices share: which processes a tap takes,
// the tap kept until an aggregate device is made around it, and what both answer.

#include <cstdint>
#include <optional>
#include <vector>

#include "audio/audio_hardware.h"
#include "platform/object_table.h"
#include "platform/property_value.h"

struct TapSelection {
  TapKind kind = TapKind::stereoMixdownOfProcesses;
  std::vector<std::int32_t> pids;  // the processes tapped, or those left out of a global tap
  bool muted = false;
};
// Absent when the description names an object that is no process object.
std::optional<TapSelection> tapSelection(const TapDescription& description);

// Whether a tap takes an application's output stream, given the process it is of (absent, or
// not above 0, when no process is known for it, as for a pid claim that is not believed). A
// mixdown takes its processes' streams; a global tap takes every application's stream but
// those of the processes it leaves out, one of no known process included: it is still played.
// The sound system's own streams are no application's: each backend leaves them out first.
bool tapTakesStream(const TapSelection& selection, std::optional<std::int32_t> process);

// The program's own application and its parent's (their application roots), which a global
// tap always leaves out: the host may play from a helper child, or start to play after the
// tap was made, when no process object of it was there to be named. Reads /proc.
std::vector<std::int32_t> ownApplications();
// The selection with these applications left out too (a global tap only).
TapSelection leavingOut(TapSelection selection, const std::vector<std::int32_t>& applications);

// Interleaved stereo float, at the rate fixed when the tap was made.
AudioStreamBasicDescription tapFormat(double rate);

// A tap as a backend keeps it: a description until an aggregate device is made around it.
struct ProcessTap {
  TapDescription description;
  TapSelection selection;
  double rate = 0;  // fixed when made: the capture stream delivers exactly this rate
};
// ownApplications: left out of a global tap besides the processes it names (leavingOut).
OSStatus createTapObject(ObjectTable<ProcessTap>& taps, const TapDescription& description, double rate,
                         const std::vector<std::int32_t>& ownApplications, AudioObjectID* outTap);
// The tap's processes as a new description of it names them: the same kind, mute behaviour
// and UUID, other processes. kAudioHardwareBadPropertySizeError for data that is no
// description, kAudioHardwareUnsupportedOperationError for one that changes anything else,
// kAudioHardwareBadObjectError for one that names an object that is no process object.
OSStatus retapObject(ProcessTap& tap, const AudioObjectPropertyAddress& address, std::uint32_t size, const void* data,
                     const std::vector<std::int32_t>& ownApplications);
// The tap an aggregate device description names (by the tap's UUID); nullptr when none.
const ProcessTap* tapOfDevice(const ObjectTable<ProcessTap>& taps, const AggregateDeviceDescription& description);
OSStatus readTapObject(const ObjectTable<ProcessTap>& taps, AudioObjectID object, AudioObjectPropertySelector selector,
                       PropertyValue* value);
// A nominal sample rate to set on an aggregate device: the value when the address and the data
// are one (a Float64 the service can deliver), else the status that refuses it.
OSStatus deliveredRateOf(const AudioObjectPropertyAddress& address, std::uint32_t size, const void* data, double* rate);

// An aggregate device's properties: its name and uid, its tap's rate, one stereo input stream.
OSStatus readAggregateDevice(const AggregateDeviceDescription& description, double rate,
                             const AudioObjectPropertyAddress& address, PropertyValue* value);
