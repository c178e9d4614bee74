/*
 * Walks the audio service's devices once and drops unsuitable ones early, on channel count and
 * then on name, so that identifier and rate are read only for devices that will be listed.
 */
#include "listing/input_devices.h"

#include "audio/device_queries.h"

std::vector<ListedDevice> listInputDevices(AudioHardware& audio, AudioObjectID defaultDevice) {
  std::vector<ListedDevice> devices;
  for (AudioObjectID device : getAllAudioDevices(audio)) {
    const std::int64_t channels = getDeviceInputChannelCount(audio, device);
    if (!hasInputChannels(channels)) continue;
    std::string name = listedDeviceName(getAudioObjectStringProperty(audio, device, kAudioObjectPropertyName));
    if (isTapDeviceName(name)) continue;
    std::string id = listedDeviceId(getAudioObjectStringProperty(audio, device, kAudioDevicePropertyDeviceUID), device);
    const std::int64_t rate =
        listedSampleRate(getAudioObjectFloat64Property(audio, device, kAudioDevicePropertyNominalSampleRate));
    // The flag compares object identifiers, not the listed id text; when defaultDevice matches no
    // listed device, no entry is marked.
    devices.push_back(ListedDevice{std::move(id), std::move(name), channels, rate, device == defaultDevice});
  }
  return devices;
}
