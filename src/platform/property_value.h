#pragma once
// A property's value as a backend reads it, how a backend encodes one, and how the boundary's
// four reads hand it to the caller: sizes in bytes, data copied into the caller's buffer, a
// text as a reference. A backend writes one read of a value; the four reads come from it.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_types.h"

struct PropertyValue {
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> text;
  bool isText = false;
  bool isList = false;  // a list may be read in part
};

// ---- encoding --------------------------------------------------------------------------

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

// ---- handing it over ---------------------------------------------------------------------

// A text counts as one reference.
OSStatus propertyDataSize(const PropertyValue& value, std::uint32_t* outSize);
// At most *ioSize bytes, all of them unless the value is a list; *ioSize becomes the bytes copied.
OSStatus copyPropertyData(const PropertyValue& value, std::uint32_t* ioSize, void* outData);
OSStatus takePropertyText(PropertyValue& value, std::optional<std::string>* outText);

// The boundary's reads over a backend's read(PropertyValue*) -> OSStatus.
template <typename Read>
bool hasPropertyValue(Read&& read) {
  PropertyValue value;
  return read(&value) == kAudioHardwareNoError;
}
template <typename Read>
OSStatus readPropertyDataSize(Read&& read, std::uint32_t* outSize) {
  if (!outSize) return kAudioHardwareBadPropertySizeError;
  PropertyValue value;
  if (const OSStatus status = read(&value); status != kAudioHardwareNoError) return status;
  return propertyDataSize(value, outSize);
}
template <typename Read>
OSStatus readPropertyData(Read&& read, std::uint32_t* ioSize, void* outData) {
  if (!ioSize || (*ioSize > 0 && !outData)) return kAudioHardwareBadPropertySizeError;
  PropertyValue value;
  if (const OSStatus status = read(&value); status != kAudioHardwareNoError) return status;
  return copyPropertyData(value, ioSize, outData);
}
template <typename Read>
OSStatus readPropertyText(Read&& read, std::optional<std::string>* outText) {
  if (!outText) return kAudioHardwareBadPropertySizeError;
  PropertyValue value;
  if (const OSStatus status = read(&value); status != kAudioHardwareNoError) return status;
  return takePropertyText(value, outText);
}
