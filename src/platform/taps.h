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

// Whether an output stream of the given process belongs to the tap. Streams of no listed
// process (the sound system's own) belong to no tap.
bool isTappedProcess(const TapSelection& selection, std::int32_t pid);

// Interleaved stereo float, at the rate fixed when the tap was made.
AudioStreamBasicDescription tapFormat(double rate);

// A tap as a backend keeps it: a description until an aggregate device is made around it.
struct ProcessTap {
  TapDescription description;
  TapSelection selection;
  double rate = 0;  // fixed when made: the capture stream delivers exactly this rate
};
OSStatus createTapObject(ObjectTable<ProcessTap>& taps, const TapDescription& description, double rate,
                         AudioObjectID* outTap);
// The tap an aggregate device description names (by the tap's UUID); nullptr when none.
const ProcessTap* tapOfDevice(const ObjectTable<ProcessTap>& taps, const AggregateDeviceDescription& description);
OSStatus readTapObject(const ObjectTable<ProcessTap>& taps, AudioObjectID object, AudioObjectPropertySelector selector,
                       PropertyValue* value);
// An aggregate device's properties: its name and uid, its tap's rate, one stereo input stream.
OSStatus readAggregateDevice(const AggregateDeviceDescription& description, double rate,
                             const AudioObjectPropertyAddress& address, PropertyValue* value);
