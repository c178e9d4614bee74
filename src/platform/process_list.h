#pragma once
// The process objects every backend shows: one per process with an audio client, with its
// app id as the sound system claims it or, failing that, as /proc tells, and whether it
// plays. A backend's own rules say which processes have clients; the rest is here.

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/linux/proc_workspace.h"
#include "platform/property_value.h"

struct ProcessObject {
  std::int32_t pid = 0;
  // Claimed by a client or one of its streams; "" when none is, until /proc fills it in.
  std::string appId;
  bool isRunningOutput = false;
  // What its clients declare (application.name, application.process.binary), for a process
  // that /proc cannot describe.
  std::string name;
  std::string binary;
  // /proc shows this pid; false for a pid in the server's view only (outside a sandbox that
  // the program runs in), which /proc must not be asked about.
  bool inOwnView = true;
  friend bool operator==(const ProcessObject&, const ProcessObject&) = default;
};

// A process object with nothing known of it yet.
inline ProcessObject processObjectOf(std::int32_t pid, bool inOwnView) {
  ProcessObject process;
  process.pid = pid;
  process.inOwnView = inOwnView;
  return process;
}

// The process objects of one state of the server (its generation), indexed by pid.
struct ProcessList {
  std::uint64_t generation = 0;
  bool computed = false;
  std::vector<ProcessObject> processes;
  std::unordered_map<std::int32_t, std::size_t> byPid;
};
// Fills in every app id nobody claimed of a process that /proc shows, from one walk of the
// cgroups (reads /proc: not under a backend's loop lock), and indexes the list by pid.
ProcessList resolveProcessList(std::vector<ProcessObject> processes, std::uint64_t generation);
const ProcessObject* findProcess(const ProcessList& list, std::int32_t pid);

// The workspace's table of audio client processes, from the process objects.
std::map<std::int32_t, ProcWorkspace::AudioClientProcess> audioClientTable(std::vector<ProcessObject> processes);

// kAudioHardwarePropertyProcessObjectList of the system object, and a process object's
// properties.
OSStatus readProcessObjectList(const ProcessList& processes, PropertyValue* value);
OSStatus readProcessObject(const ProcessList& processes, AudioObjectID object, AudioObjectPropertySelector selector,
                           PropertyValue* value);
