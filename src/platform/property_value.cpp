/*
 * Encodes property values as text, list or plain bytes, and hands them over according to the flags
 * set when they were written. Text leaves only through takePropertyText() and bytes only through
 * copyPropertyData(); each refuses the other's kind.
 */
#include "platform/property_value.h"

#include <algorithm>
#include <cstring>

OSStatus putText(PropertyValue& value, std::string text) {
  value.isText = true;
  value.text = std::move(text);
  return kAudioHardwareNoError;
}

OSStatus putIds(PropertyValue& value, const std::vector<AudioObjectID>& ids) {
  value.bytes.resize(ids.size() * sizeof(AudioObjectID));
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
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

OSStatus propertyDataSize(const PropertyValue& value, std::uint32_t* outSize) {
  *outSize = value.isText ? sizeof(void*) : static_cast<std::uint32_t>(value.bytes.size());
  return kAudioHardwareNoError;
}

OSStatus copyPropertyData(const PropertyValue& value, std::uint32_t* ioSize, void* outData) {
  if (value.isText) return kAudioHardwareUnsupportedOperationError;
  // A plain value needs room for all of it, while a list is cut to fit: 12 bytes of list with
  // *ioSize 8 give the first 8 bytes.
  if (!value.isList && *ioSize < value.bytes.size()) return kAudioHardwareBadPropertySizeError;
  const std::size_t copied = std::min<std::size_t>(*ioSize, value.bytes.size());
  if (copied > 0) std::memcpy(outData, value.bytes.data(), copied);
  *ioSize = static_cast<std::uint32_t>(copied);
  return kAudioHardwareNoError;
}

// Moves the text out, so a value can be taken from once.
OSStatus takePropertyText(PropertyValue& value, std::optional<std::string>* outText) {
  if (!value.isText) return kAudioHardwareUnsupportedOperationError;
  *outText = std::move(value.text);
  return kAudioHardwareNoError;
}
