#include "listing/device_rules.h"

namespace {
constexpr std::string_view kFallbackDeviceName = "Audio Input";
constexpr std::int64_t kFallbackSampleRate = 48000;
// 2^63, exactly representable: every double below it truncates into a signed 64-bit value.
constexpr double kInt64Bound = 9223372036854775808.0;
}  // namespace

std::string listedDeviceName(const std::optional<std::string>& name) {
  return name.value_or(std::string(kFallbackDeviceName));
}

bool isTapDeviceName(std::string_view name) { return name.starts_with(kTapDeviceNamePrefix); }

std::string listedDeviceId(const std::optional<std::string>& uid, AudioObjectID device) {
  return uid.value_or(std::to_string(device));
}

std::int64_t listedSampleRate(std::optional<double> nominalRate) {
  const double rate = nominalRate.value_or(double(kFallbackSampleRate));
  // Written so that NaN fails too.
  if (!(rate >= 1.0 && rate < kInt64Bound)) return kFallbackSampleRate;
  return static_cast<std::int64_t>(rate);
}
