/*
 * Turns the status-and-buffer calls of AudioHardware into plain values, and picks an input device
 * from a UID or name on top of them. Single numbers go through readValue, while lists are sized
 * with one call and fetched with a second. Failures never surface as an OSStatus: they become an
 * absent value, an empty list, a count of 0 or kAudioObjectUnknown. Nothing is cached, so each
 * call asks the service again.
 */
#include "audio/device_queries.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "audio/text_rules.h"

namespace {

// Reads a fixed-size value into a zeroed buffer; absent when the object lacks the
// property or the read fails.
template <typename Value>
std::optional<Value> readValue(AudioHardware& audio, AudioObjectID object, AudioObjectPropertySelector selector,
                               AudioObjectPropertyScope scope) {
  const AudioObjectPropertyAddress address{selector, scope, kAudioObjectPropertyElementMain};
  if (!audio.hasProperty(object, address)) return std::nullopt;
  Value value{};
  // Tells the service how many bytes it may write, which keeps the copy inside value.
  std::uint32_t size = sizeof value;
  if (audio.getPropertyData(object, address, &size, &value) != kAudioHardwareNoError) return std::nullopt;
  return value;
}

// Sums mNumberChannels over the buffers that lie wholly inside the bytes read, however
// many the list claims to hold.
std::int64_t sumChannels(const std::uint8_t* bytes, std::size_t size) {
  // The list is handled as raw bytes at computed offsets, since the buffer may end before the
  // entries it claims.
  constexpr std::size_t header = offsetof(AudioBufferList, mBuffers);
  std::uint32_t claimed = 0;
  if (size < sizeof claimed) return 0;
  std::memcpy(&claimed, bytes, sizeof claimed);
  // The size check comes first because size - header is unsigned and would wrap to a huge count.
  // With 8-byte pointers, 40 bytes hold (40 - 8) / 16 = 2 entries, so a list claiming 5 is summed
  // over 2.
  const std::size_t fit = size < header ? 0 : (size - header) / sizeof(AudioBuffer);
  const std::size_t count = std::min<std::size_t>(claimed, fit);
  // 64 bits wide, so adding several 32-bit channel counts does not wrap.
  std::int64_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t channels = 0;
    std::memcpy(&channels, bytes + header + i * sizeof(AudioBuffer) + offsetof(AudioBuffer, mNumberChannels),
                sizeof channels);
    total += channels;
  }
  return total;
}

}  // namespace

std::optional<std::uint32_t> getAudioObjectUInt32Property(AudioHardware& audio, AudioObjectID object,
                                                          AudioObjectPropertySelector selector,
                                                          AudioObjectPropertyScope scope) {
  return readValue<std::uint32_t>(audio, object, selector, scope);
}

// Reads the same four bytes as the unsigned variant but keeps the sign: 0xFFFFFFFF comes back as
// -1 here and as 4294967295 there.
std::optional<std::int32_t> getAudioObjectInt32Property(AudioHardware& audio, AudioObjectID object,
                                                        AudioObjectPropertySelector selector,
                                                        AudioObjectPropertyScope scope) {
  return readValue<std::int32_t>(audio, object, selector, scope);
}

std::optional<double> getAudioObjectFloat64Property(AudioHardware& audio, AudioObjectID object,
                                                    AudioObjectPropertySelector selector,
                                                    AudioObjectPropertyScope scope) {
  return readValue<double>(audio, object, selector, scope);
}

// Text has no fixed size, so it uses getPropertyText instead of readValue. The result is absent
// when the property is missing, when the read fails, or when it succeeds without a text; an empty
// text still counts as present.
std::optional<std::string> getAudioObjectStringProperty(AudioHardware& audio, AudioObjectID object,
                                                        AudioObjectPropertySelector selector,
                                                        AudioObjectPropertyScope scope) {
  const AudioObjectPropertyAddress address{selector, scope, kAudioObjectPropertyElementMain};
  if (!audio.hasProperty(object, address)) return std::nullopt;
  std::optional<std::string> text;
  if (audio.getPropertyText(object, address, &text) != kAudioHardwareNoError) return std::nullopt;
  return text;
}

std::vector<AudioObjectID> getAllAudioDevices(AudioHardware& audio) {
  const AudioObjectPropertyAddress address = globalAddress(kAudioHardwarePropertyDevices);
  std::uint32_t size = 0;
  if (audio.getPropertyDataSize(kAudioObjectSystemObject, address, &size) != kAudioHardwareNoError || size == 0)
    return {};
  // Whole entries only: a size of 10 gives count 2, while the vector below gets room for 3 ids, or
  // 12 bytes, and is cut back to 2 after the read.
  const std::size_t count = size / sizeof(AudioObjectID);
  if (count == 0) return {};
  // The read is handed the size as reported; room for a trailing partial entry keeps
  // it inside the buffer, and that entry is then dropped.
  std::vector<AudioObjectID> ids((size + sizeof(AudioObjectID) - 1) / sizeof(AudioObjectID), kAudioObjectUnknown);
  std::uint32_t ioSize = size;
  if (audio.getPropertyData(kAudioObjectSystemObject, address, &ioSize, ids.data()) != kAudioHardwareNoError) return {};
  ids.resize(count);
  return ids;
}

// Asks in the input scope, so output channels do not count. A failed query also gives 0, which
// findInputDevice treats like a device without inputs.
std::int64_t getDeviceInputChannelCount(AudioHardware& audio, AudioObjectID device) {
  const AudioObjectPropertyAddress address{kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput,
                                           kAudioObjectPropertyElementMain};
  std::uint32_t size = 0;
  if (audio.getPropertyDataSize(device, address, &size) != kAudioHardwareNoError || size == 0) return 0;
  std::vector<std::uint8_t> bytes(size, 0);
  std::uint32_t ioSize = size;
  if (audio.getPropertyData(device, address, &ioSize, bytes.data()) != kAudioHardwareNoError) return 0;
  // Only bytes the service reports as written are parsed, and never more than the buffer holds,
  // even if the reported size is larger.
  return sumChannels(bytes.data(), std::min<std::size_t>(ioSize, bytes.size()));
}

AudioObjectID getDefaultInputDeviceId(AudioHardware& audio) {
  AudioObjectID device = kAudioObjectUnknown;
  std::uint32_t size = sizeof device;
  // The status is not looked at: a failed read leaves the 0 it started with.
  (void)audio.getPropertyData(kAudioObjectSystemObject, globalAddress(kAudioHardwarePropertyDefaultInputDevice), &size,
                              &device);
  return device;
}

// A UID match anywhere in the list beats a name match: if the first device is named "X1" and the
// second has the UID "X1", asking for "X1" returns the second. That is why there are two full
// passes and not one combined test. Within a pass the first match in listing order wins. Only an
// empty text or exactly "default" selects the default device; a request that matches nothing gives
// kAudioObjectUnknown and does not fall back to it.
AudioObjectID findInputDevice(AudioHardware& audio, std::string_view uidOrName) {
  if (uidOrName.empty() || uidOrName == "default") return getDefaultInputDeviceId(audio);
  const std::vector<AudioObjectID> devices = getAllAudioDevices(audio);
  if (devices.empty()) return kAudioObjectUnknown;

  for (AudioObjectID device : devices) {
    // Skips devices without input channels before matching, so an output-only device cannot be
    // returned even if its UID fits.
    if (getDeviceInputChannelCount(audio, device) <= 0) continue;
    const auto uid = getAudioObjectStringProperty(audio, device, kAudioDevicePropertyDeviceUID);
    if (uid && textsEqual(*uid, uidOrName)) return device;
  }

  // Both sides of the name comparison must go through caseInsensitiveKey; the wanted key is built
  // once, ahead of the loop.
  const std::string wanted = caseInsensitiveKey(uidOrName);
  for (AudioObjectID device : devices) {
    if (getDeviceInputChannelCount(audio, device) <= 0) continue;
    const auto name = getAudioObjectStringProperty(audio, device, kAudioObjectPropertyName);
    if (name && caseInsensitiveKey(*name) == wanted) return device;
  }
  return kAudioObjectUnknown;
}
