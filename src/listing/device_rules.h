#pragma once
// How an input device is described in the listing: rules over the values read of it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "audio/audio_hardware.h"

struct ListedDevice {
  std::string id;
  std::string name;
  std::int64_t channels = 0;
  std::int64_t sampleRate = 0;
  bool isDefault = false;
  friend bool operator==(const ListedDevice&, const ListedDevice&) = default;
};

// Output-only devices (no input channels) are not listed.
constexpr bool hasInputChannels(std::int64_t channels) { return channels >= 1; }

// The name read, or "Audio Input".
std::string listedDeviceName(const std::optional<std::string>& name);

// Case-sensitive prefix test.
bool isTapDeviceName(std::string_view name);

// The UID read, or the decimal object identifier.
std::string listedDeviceId(const std::optional<std::string>& uid, AudioObjectID device);

// The nominal rate truncated toward zero; 48000 when it was not read, is not finite,
// or truncates to less than 1 or beyond a signed 64-bit value.
std::int64_t listedSampleRate(std::optional<double> nominalRate);
