#pragma once
// The process objects every backend shows: one per process with an audio client, with its
// app id as the sound system claims it or, failing that, as /proc tells, and whether it
// plays. A backend's own rules say which processes have clients; the rest is here.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/property_value.h"

struct ProcessObject {
  std::int32_t pid = 0;
  // Claimed by a client or one of its streams; "" when none is, until /proc fills it in.
  std::string appId;
  bool isRunningOutput = false;
  friend bool operator==(const ProcessObject&, const ProcessObject&) = default;
};

// The process objects of one state of the server (its generation), indexed by pid.
struct ProcessList {
  std::uint64_t generation = 0;
  bool computed = false;
  std::vector<ProcessObject> processes;
  std::unordered_map<std::int32_t, std::size_t> byPid;
};
// Fills in every app id nobody claimed, from one walk of the cgroups (reads /proc: not under
// a backend's loop lock), and indexes the list by pid.
ProcessList resolveProcessList(std::vector<ProcessObject> processes, std::uint64_t generation);
const ProcessObject* findProcess(const ProcessList& list, std::int32_t pid);

// kAudioHardwarePropertyProcessObjectList of the system object, and a process object's
// properties.
OSStatus readProcessObjectList(const ProcessList& processes, PropertyValue* value);
OSStatus readProcessObject(const ProcessList& processes, AudioObjectID object, AudioObjectPropertySelector selector,
                           PropertyValue* value);
