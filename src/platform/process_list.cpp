/*
 * Turns the process objects a backend has gathered into a list indexed by pid, and answers
 * property reads from that list. Resolving comes first, since it fills in the app ids nobody
 * claimed and builds the index. The readers then work on the finished list alone and never go to
 * /proc themselves.
 */
#include "platform/process_list.h"

#include <optional>
#include <vector>

#include "platform/linux/process_identity.h"
#include "platform/object_ids.h"

namespace {

// The comparison is strict: 32 unclaimed processes still take the cheaper path, 33 cause a full
// walk.
constexpr std::size_t kCgroupWalkFrom = 32;  // processes without an app id

}  // namespace

ProcessList resolveProcessList(std::vector<ProcessObject> processes, std::uint64_t generation) {
  ProcessList list;
  list.generation = generation;
  list.computed = true;
  list.byPid.reserve(processes.size());
  std::vector<std::int32_t> unclaimed;
  for (const ProcessObject& process : processes)
    if (process.appId.empty() && process.inOwnView) unclaimed.push_back(process.pid);
  // A process's cgroup file costs about a fiftieth of a walk of the whole tree: a few
  // processes read their own, many share one walk, and a walk just made (a listing's) serves.
  std::optional<CgroupMembership> cgroups;
  if (unclaimed.size() > kCgroupWalkFrom)
    cgroups = readCgroupMembership();
  else if (!unclaimed.empty())
    cgroups = recentCgroupMembership(unclaimed);
  for (std::size_t i = 0; i < processes.size(); ++i) {
    ProcessObject& process = processes[i];
    if (process.appId.empty() && process.inOwnView)
      process.appId = appIdForPid(process.pid, "/proc", cgroups ? &*cgroups : nullptr);
    // The index holds positions, not pointers, so it stays right when the vector is moved below or
    // the whole list is copied. Should a pid come twice, its first entry keeps it.
    list.byPid.emplace(process.pid, i);
  }
  list.processes = std::move(processes);
  return list;
}

std::map<std::int32_t, ProcWorkspace::AudioClientProcess> audioClientTable(std::vector<ProcessObject> processes) {
  std::map<std::int32_t, ProcWorkspace::AudioClientProcess> table;
  for (ProcessObject& process : processes)
    table.emplace(process.pid, ProcWorkspace::AudioClientProcess{std::move(process.appId), std::move(process.name),
                                                                 std::move(process.binary), process.inOwnView});
  return table;
}

// The pointer leads into the list's own vector, so it must not outlive the list or its
// replacement.
const ProcessObject* findProcess(const ProcessList& list, std::int32_t pid) {
  const auto it = list.byPid.find(pid);
  return it == list.byPid.end() ? nullptr : &list.processes[it->second];
}

OSStatus readProcessObjectList(const ProcessList& processes, PropertyValue* value) {
  std::vector<AudioObjectID> ids;
  ids.reserve(processes.processes.size());
  for (const ProcessObject& p : processes.processes) ids.push_back(processObjectId(p.pid));
  return putIds(*value, ids);
}

OSStatus readProcessObject(const ProcessList& processes, AudioObjectID object, AudioObjectPropertySelector selector,
                           PropertyValue* value) {
  // The pid is the id's offset from the base: base + 1234 means pid 1234. A pid missing from the
  // list is a bad object, even when only its pid is asked for.
  const auto pid = static_cast<std::int32_t>(object - kProcessObjectBase);
  const ProcessObject* process = findProcess(processes, pid);
  if (!process) return kAudioHardwareBadObjectError;
  switch (selector) {
    case kAudioProcessPropertyPID: return putScalar<std::int32_t>(*value, pid);
    case kAudioProcessPropertyIsRunningOutput:
      return putScalar<std::uint32_t>(*value, process->isRunningOutput ? 1 : 0);
    case kAudioProcessPropertyBundleID: return putText(*value, process->appId);
    default: return kAudioHardwareUnknownPropertyError;
  }
}
