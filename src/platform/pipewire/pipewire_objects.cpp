#include "platform/pipewire/pipewire_objects.h"

#include <algorithm>

#include "platform/linux/process_identity.h"

OSStatus putText(PropertyValue& value, std::string text) {
  value.isText = true;
  value.text = std::move(text);
  return kAudioHardwareNoError;
}

OSStatus putIds(PropertyValue& value, const std::vector<AudioObjectID>& ids) {
  value.bytes.resize(ids.size() * sizeof(AudioObjectID));
  if (!ids.empty()) std::memcpy(value.bytes.data(), ids.data(), value.bytes.size());
  value.isList = true;
  return kAudioHardwareNoError;
}

OSStatus putBufferList(PropertyValue& value, std::uint32_t channels) {
  AudioBufferList list;
  list.mNumberBuffers = 1;
  list.mBuffers[0].mNumberChannels = channels;
  value.bytes.assign(audioBufferListSize(1), 0);
  std::memcpy(value.bytes.data(), &list, sizeof list);
  value.isList = true;
  return kAudioHardwareNoError;
}

PwProcessList resolveProcessList(std::vector<PwProcess> processes, std::uint64_t generation) {
  PwProcessList list;
  list.generation = generation;
  list.computed = true;
  list.processes.reserve(processes.size());
  list.byPid.reserve(processes.size());
  // Where the unclaimed processes sit, read in one walk of the cgroups.
  const bool anyUnclaimed = std::any_of(processes.begin(), processes.end(),
                                        [](const PwProcess& process) { return process.claimedAppId.empty(); });
  const CgroupMembership cgroups = anyUnclaimed ? readCgroupMembership() : CgroupMembership{};
  for (PwProcess& process : processes) {
    std::string appId =
        process.claimedAppId.empty() ? appIdForPid(process.pid, "/proc", &cgroups) : std::move(process.claimedAppId);
    list.byPid.emplace(process.pid, list.processes.size());
    list.processes.push_back(PwProcessObject{process.pid, std::move(appId), process.isRunningOutput});
  }
  return list;
}

const PwProcessObject* findProcess(const PwProcessList& list, std::int32_t pid) {
  const auto it = list.byPid.find(pid);
  return it == list.byPid.end() ? nullptr : &list.processes[it->second];
}

OSStatus readProcessObjectList(const PwProcessList& processes, PropertyValue* value) {
  std::vector<AudioObjectID> ids;
  ids.reserve(processes.processes.size());
  for (const PwProcessObject& p : processes.processes)
    ids.push_back(kPwProcessObjectBase + static_cast<AudioObjectID>(p.pid));
  return putIds(*value, ids);
}

OSStatus readSystemObject(const PwGraphMirror& graph, AudioObjectPropertySelector selector, PropertyValue* value) {
  if (selector == kAudioHardwarePropertyDevices) {
    std::vector<AudioObjectID> ids;
    for (std::uint32_t id : deviceNodeIds(graph)) ids.push_back(kPwNodeObjectBase + id);
    return putIds(*value, ids);
  }
  if (selector == kAudioHardwarePropertyDefaultInputDevice) {
    const std::uint32_t node = defaultSourceNode(graph);
    return putScalar<AudioObjectID>(*value, node == 0 ? kAudioObjectUnknown : kPwNodeObjectBase + node);
  }
  return kAudioHardwareUnknownPropertyError;
}

OSStatus readDeviceObject(const PwGraphMirror& graph, AudioObjectID object, const AudioObjectPropertyAddress& address,
                          PropertyValue* value) {
  const auto it = graph.nodes.find(object - kPwNodeObjectBase);
  if (it == graph.nodes.end() || !isDeviceClass(propText(it->second.props, "media.class")))
    return kAudioHardwareBadObjectError;
  const PwNode& node = it->second;
  switch (address.mSelector) {
    case kAudioDevicePropertyStreamConfiguration:
      if (address.mScope != kAudioObjectPropertyScopeInput) return kAudioHardwareUnknownPropertyError;
      return putBufferList(*value, captureChannels(graph, node));
    case kAudioObjectPropertyName: return putText(*value, inputDeviceName(graph, node));
    case kAudioDevicePropertyDeviceUID: return putText(*value, inputDeviceUid(graph, node));
    case kAudioDevicePropertyNominalSampleRate: return putScalar<double>(*value, nominalRate(graph, node));
    default: return kAudioHardwareUnknownPropertyError;
  }
}

OSStatus readProcessObject(const PwProcessList& processes, AudioObjectID object, AudioObjectPropertySelector selector,
                           PropertyValue* value) {
  const auto pid = static_cast<std::int32_t>(object - kPwProcessObjectBase);
  const PwProcessObject* process = findProcess(processes, pid);
  if (!process) return kAudioHardwareBadObjectError;
  switch (selector) {
    case kAudioProcessPropertyPID: return putScalar<std::int32_t>(*value, pid);
    case kAudioProcessPropertyIsRunningOutput:
      return putScalar<std::uint32_t>(*value, process->isRunningOutput ? 1 : 0);
    case kAudioProcessPropertyBundleID: return putText(*value, process->appId);
    default: return kAudioHardwareUnknownPropertyError;
  }
}
