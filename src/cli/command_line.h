#pragma once
// The command line, parsed into the settings the mode functions take.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/target_resolution.h"
#include "base/output_format.h"

// The mode option given last; none prints the usage.
enum class Mode { none, list, captureApp, captureDevice, captureLoopback };

struct Settings {
  Mode mode = Mode::none;
  std::int32_t pid = 0;
  std::string bundleId;
  std::string exeName;
  std::string deviceId;
  std::int64_t sampleRate = kDefaultOutputRate;
  std::int64_t channels = kDefaultOutputChannels;
  bool muteApp = false;
  // Applications captured beside the target (--add-pid, --add-bundle, --add-exe), and left
  // out of a loopback (--exclude-pid, --exclude-bundle, --exclude-exe), in the order given.
  std::vector<AppTarget> addedTargets;
  std::vector<AppTarget> excludedTargets;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// args[0] is the program's own path and is not examined.
Settings parseCommandLine(const std::vector<std::string>& args);

// An optional single sign and one or more ASCII digits that fit [min, max]; nothing else.
std::optional<std::int64_t> parseDecimal(std::string_view text, std::int64_t min, std::int64_t max);
