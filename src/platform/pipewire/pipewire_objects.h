#pragma once
// The audio objects a PipeWire graph shows through the audio hardware boundary, and how
// their properties are encoded.
//
// Objects: 1 is the system object; device nodes, process objects (one per process with a
// client), taps and aggregate devices each have their own range of identifiers, so that no
// two kinds ever share one.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "audio/audio_hardware.h"
#include "platform/pipewire/pipewire_mirror.h"
#include "platform/property_value.h"

constexpr AudioObjectID kPwNodeObjectBase = 0x10000000;     // + the node's global id
constexpr AudioObjectID kPwProcessObjectBase = 0x20000000;  // + the pid
constexpr AudioObjectID kPwTapObjectBase = 0x30000000;
constexpr AudioObjectID kPwAggregateObjectBase = 0x40000000;
constexpr AudioObjectID kPwObjectRangeSize = 0x10000000;

inline bool inObjectRange(AudioObjectID object, AudioObjectID base) {
  return object > base && object < base + kPwObjectRangeSize;
}

// A property's value: bytes, or a text for text properties.
OSStatus putText(PropertyValue& value, std::string text);
OSStatus putIds(PropertyValue& value, const std::vector<AudioObjectID>& ids);
// One interleaved buffer of the given channels.
OSStatus putBufferList(PropertyValue& value, std::uint32_t channels);
template <typename T>
OSStatus putScalar(PropertyValue& value, const T& scalar) {
  value.bytes.resize(sizeof scalar);
  std::memcpy(value.bytes.data(), &scalar, sizeof scalar);
  return kAudioHardwareNoError;
}

// The process objects of one generation of the graph, each with its app id as the sound
// system claims it or, failing that, as /proc tells.
struct PwProcessObject {
  std::int32_t pid = 0;
  std::string appId;
  bool isRunningOutput = false;
};
struct PwProcessList {
  std::uint64_t generation = 0;
  bool computed = false;
  std::vector<PwProcessObject> processes;
  std::unordered_map<std::int32_t, std::size_t> byPid;
};
// Fills in every app id nobody claimed (reads /proc: not under the loop's lock) and
// indexes the list by pid.
PwProcessList resolveProcessList(std::vector<PwProcess> processes, std::uint64_t generation);
const PwProcessObject* findProcess(const PwProcessList& list, std::int32_t pid);

// The properties of each kind of object (with the loop lock held, but for the process
// objects, which read only the list).
OSStatus readSystemObject(const PwGraphMirror& graph, AudioObjectPropertySelector selector, PropertyValue* value);
OSStatus readProcessObjectList(const PwProcessList& processes, PropertyValue* value);
OSStatus readDeviceObject(const PwGraphMirror& graph, AudioObjectID object, const AudioObjectPropertyAddress& address,
                          PropertyValue* value);
OSStatus readProcessObject(const PwProcessList& processes, AudioObjectID object, AudioObjectPropertySelector selector,
                           PropertyValue* value);
