#pragma once
// The command line, parsed into the settings the mode functions take.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct Settings {
  std::string mode;  // "list", "capture-app", "capture-device", "capture-loopback" or ""
  std::int32_t pid = 0;
  std::string bundleId;
  std::string exeName;
  std::string deviceId;
  std::int64_t sampleRate = 48000;
  std::int64_t channels = 2;
  bool muteApp = false;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// args[0] is the program's own path and is not examined.
Settings parseCommandLine(const std::vector<std::string>& args);

// An optional single sign and one or more ASCII digits that fit [min, max]; nothing else.
std::optional<std::int64_t> parseDecimal(std::string_view text, std::int64_t min, std::int64_t max);

extern const std::string_view kUsageText;
extern const std::string_view kAppCaptureGateMessage;
extern const std::string_view kLoopbackGateMessage;
