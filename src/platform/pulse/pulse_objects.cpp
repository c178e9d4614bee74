#include "platform/pulse/pulse_objects.h"

#include <unistd.h>

#include "platform/linux/pid_claim.h"
#include "platform/linux/process_identity.h"

const PaSource* inputSourceOfObject(const PaSnapshot& snapshot, AudioObjectID object) {
  if (!inObjectRange(object, kDeviceObjectBase)) return nullptr;
  const auto it = snapshot.sources.find(sourceOfObject(object));
  if (it == snapshot.sources.end() || !isInputSource(snapshot, it->second)) return nullptr;
  return &it->second;
}

std::optional<std::int32_t> believedClientPid(const PaClient& client) {
  const auto pid = believedPidClaim(paPropText(client.props, "application.process.id"), ::getuid(),
                                    [](std::int32_t p) { return procProcessOwner(p); });
  if (!pid || runsSoundSystem(*pid)) return std::nullopt;
  return pid;
}

OSStatus readSystemObject(const PaSnapshot& snapshot, AudioObjectPropertySelector selector, PropertyValue* value) {
  if (selector == kAudioHardwarePropertyDevices) {
    std::vector<AudioObjectID> ids;
    for (std::uint32_t index : inputSourceIndexes(snapshot)) ids.push_back(sourceObjectId(index));
    return putIds(*value, ids);
  }
  if (selector == kAudioHardwarePropertyDefaultInputDevice) {
    const auto source = defaultInputSource(snapshot);
    return putScalar<AudioObjectID>(*value, source ? sourceObjectId(*source) : kAudioObjectUnknown);
  }
  return kAudioHardwareUnknownPropertyError;
}

OSStatus readDeviceObject(const PaSnapshot& snapshot, AudioObjectID object, const AudioObjectPropertyAddress& address,
                          PropertyValue* value) {
  const PaSource* source = inputSourceOfObject(snapshot, object);
  if (!source) return kAudioHardwareBadObjectError;
  switch (address.mSelector) {
    case kAudioDevicePropertyStreamConfiguration:
      if (address.mScope != kAudioObjectPropertyScopeInput) return kAudioHardwareUnknownPropertyError;
      return putBufferList(*value, source->channels);
    case kAudioObjectPropertyName:
      return putText(*value, source->description.empty() ? source->name : source->description);
    case kAudioDevicePropertyDeviceUID: return putText(*value, source->name);
    case kAudioDevicePropertyNominalSampleRate:
      return putScalar<double>(*value, source->rate > 0 ? source->rate : serverRate(snapshot));
    default: return kAudioHardwareUnknownPropertyError;
  }
}
