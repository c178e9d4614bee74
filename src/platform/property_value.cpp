#include "platform/property_value.h"

#include <algorithm>
#include <cstring>

OSStatus propertyDataSize(const PropertyValue& value, std::uint32_t* outSize) {
  *outSize = value.isText ? sizeof(void*) : static_cast<std::uint32_t>(value.bytes.size());
  return kAudioHardwareNoError;
}

OSStatus copyPropertyData(const PropertyValue& value, std::uint32_t* ioSize, void* outData) {
  if (value.isText) return kAudioHardwareUnsupportedOperationError;
  if (!value.isList && *ioSize < value.bytes.size()) return kAudioHardwareBadPropertySizeError;
  const std::size_t copied = std::min<std::size_t>(*ioSize, value.bytes.size());
  if (copied > 0) std::memcpy(outData, value.bytes.data(), copied);
  *ioSize = static_cast<std::uint32_t>(copied);
  return kAudioHardwareNoError;
}

OSStatus takePropertyText(PropertyValue& value, std::optional<std::string>* outText) {
  if (!value.isText) return kAudioHardwareUnsupportedOperationError;
  *outText = std::move(value.text);
  return kAudioHardwareNoError;
}
