#pragma once
// A property's value as a backend reads it, and how the three reads of the boundary hand it
// to the caller: sizes in bytes, data copied into the caller's buffer, a text as a reference.

#include <cstdint>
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

// A text counts as one reference.
OSStatus propertyDataSize(const PropertyValue& value, std::uint32_t* outSize);
// At most *ioSize bytes, all of them unless the value is a list; *ioSize becomes the bytes copied.
OSStatus copyPropertyData(const PropertyValue& value, std::uint32_t* ioSize, void* outData);
OSStatus takePropertyText(PropertyValue& value, std::optional<std::string>* outText);
