#include "platform/pulse/pulse_objects.h"

#include "platform/linux/client_identity.h"

const PaSource* inputSourceOfObject(const PaMirror& mirror, AudioObjectID object) {
  if (!inObjectRange(object, kDeviceObjectBase)) return nullptr;
  const auto it = mirror.sources.find(sourceOfObject(object));
  if (it == mirror.sources.end() || !isInputSource(mirror, it->second)) return nullptr;
  return &it->second;
}

std::optional<ClientProcess> paClientProcess(const PaClient& client) {
  return clientProcessOf(clientReportOf(client.props, paPropText), ownSandbox());
}

PaClientProcesses paClientProcesses(const PaMirror& mirror) {
  PaClientProcesses table;
  for (const auto& [index, client] : mirror.clients) table[index] = paClientProcess(client);
  for (const auto& [index, input] : mirror.sinkInputs)
    if (input.client != kPaNoIndex && !table.count(input.client))
      table[input.client] = paClientProcess(PaClient{input.client, input.props});
  return table;
}

PaPidOfClient pidInTable(const PaClientProcesses& table) {
  return [&table](const PaClient& client) -> std::optional<ClientProcess> {
    const auto found = table.find(client.index);
    return found != table.end() ? found->second : std::nullopt;
  };
}

OSStatus readSystemObject(const PaMirror& mirror, AudioObjectPropertySelector selector, PropertyValue* value) {
  if (selector == kAudioHardwarePropertyDevices) {
    std::vector<AudioObjectID> ids;
    for (std::uint32_t index : inputSourceIndexes(mirror)) ids.push_back(sourceObjectId(index));
    return putIds(*value, ids);
  }
  if (selector == kAudioHardwarePropertyDefaultInputDevice) {
    const auto source = defaultInputSource(mirror);
    return putScalar<AudioObjectID>(*value, source ? sourceObjectId(*source) : kAudioObjectUnknown);
  }
  return kAudioHardwareUnknownPropertyError;
}

OSStatus readDeviceObject(const PaMirror& mirror, AudioObjectID object, const AudioObjectPropertyAddress& address,
                          PropertyValue* value) {
  const PaSource* source = inputSourceOfObject(mirror, object);
  if (!source) return kAudioHardwareBadObjectError;
  switch (address.mSelector) {
    case kAudioDevicePropertyStreamConfiguration:
      if (address.mScope != kAudioObjectPropertyScopeInput) return kAudioHardwareUnknownPropertyError;
      return putBufferList(*value, source->channels);
    case kAudioObjectPropertyName:
      return putText(*value, source->description.empty() ? source->name : source->description);
    case kAudioDevicePropertyDeviceUID: return putText(*value, source->name);
    case kAudioDevicePropertyNominalSampleRate:
      return putScalar<double>(*value, source->rate > 0 ? source->rate : serverRate(mirror));
    default: return kAudioHardwareUnknownPropertyError;
  }
}
