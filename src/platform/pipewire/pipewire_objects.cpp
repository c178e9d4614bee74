/*
 * Answers property reads on the system object and on device objects from the mirrored graph. A
 * device's object id is its node id plus kDeviceObjectBase, so ids handed out by the first
 * function are what the second takes apart again.
 */
#include "platform/pipewire/pipewire_objects.h"

OSStatus readSystemObject(const PwMirror& graph, AudioObjectPropertySelector selector, PropertyValue* value) {
  if (selector == kAudioHardwarePropertyDevices) {
    std::vector<AudioObjectID> ids;
    for (std::uint32_t id : deviceNodeIds(graph)) ids.push_back(kDeviceObjectBase + id);
    return putIds(*value, ids);
  }
  if (selector == kAudioHardwarePropertyDefaultInputDevice) {
    const std::uint32_t node = defaultSourceNode(graph);
    // Node 0 stands for no default, so it must not be offset into what would look like a device
    // id.
    return putScalar<AudioObjectID>(*value, node == 0 ? kAudioObjectUnknown : kDeviceObjectBase + node);
  }
  return kAudioHardwareUnknownPropertyError;
}

OSStatus readDeviceObject(const PwMirror& graph, AudioObjectID object, const AudioObjectPropertyAddress& address,
                          PropertyValue* value) {
  const auto it = graph.nodes.find(object - kDeviceObjectBase);
  // A node that has gone, or is no device, makes the object bad rather than the property unknown.
  if (it == graph.nodes.end() || !isDeviceClass(propText(it->second.props, "media.class")))
    return kAudioHardwareBadObjectError;
  const PwNode& node = it->second;
  switch (address.mSelector) {
    case kAudioDevicePropertyStreamConfiguration:
      if (address.mScope != kAudioObjectPropertyScopeInput) return kAudioHardwareUnknownPropertyError;
      // A sink that is not the default monitor is still listed as a device, but reports 0 input
      // channels here.
      return putBufferList(*value, captureChannels(graph, node));
    case kAudioObjectPropertyName: return putText(*value, inputDeviceName(graph, node));
    case kAudioDevicePropertyDeviceUID: return putText(*value, inputDeviceUid(graph, node));
    case kAudioDevicePropertyNominalSampleRate: return putScalar<double>(*value, nominalRate(graph, node));
    default: return kAudioHardwareUnknownPropertyError;
  }
}
