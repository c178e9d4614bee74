/*
 * Turns the argument vector into a Settings value in one left-to-right pass. Nothing here reports
 * an error: unknown arguments are passed over, and numbers that do not parse fall back to 0 or a
 * default. A repeated single-value option keeps its last value, while the --add-* and --exclude-*
 * options accumulate through appTargetOf. Numeric options all go through parseDecimal, whose empty
 * result lets each caller choose its own fallback.
 */
#include "cli/command_line.h"

#include <algorithm>
#include <charconv>
#include <limits>

std::optional<std::int64_t> parseDecimal(std::string_view text, std::int64_t min, std::int64_t max) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Checked before from_chars, which would otherwise accept the "-5" left over from "+-5". It also
  // guarantees that text is not empty when its front is read below.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // from_chars takes a leading '-' but not '+', so a '+' is left behind.
  const std::string_view number = text.front() == '-' ? text : digits;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // With only digits left, what can still fail here is a value too large for 64 bits.
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  if (value < min || value > max) return std::nullopt;
  return value;
}

namespace {

constexpr auto kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr auto kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr auto kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr auto kInt64Max = std::numeric_limits<std::int64_t>::max();

// The application an --add-* or --exclude-* value names (kind: pid, bundle or exe); a pid that
// is not a number or below 1, and an empty name, name nothing.
std::optional<AppTarget> appTargetOf(std::string_view kind, const std::string& value) {
  AppTarget target;
  if (kind == "pid")
    target.pid = static_cast<std::int32_t>(parseDecimal(value, kInt32Min, kInt32Max).value_or(0));
  else if (kind == "bundle")
    target.bundleId = value;
  else
    target.exeName = value;
  if (target.pid < 1 && target.bundleId.empty() && target.exeName.empty()) return std::nullopt;
  return target;
}

}  // namespace

Settings parseCommandLine(const std::vector<std::string>& args) {
  Settings s;
  const std::size_t count = args.size();
  for (std::size_t i = 1; i < count; ++i) {
    const std::string& arg = args[i];
    if (arg == "--list") {
      s.mode = Mode::list;
    } else if (arg == "--capture-app") {
      s.mode = Mode::captureApp;
    } else if (arg == "--capture-device") {
      s.mode = Mode::captureDevice;
    } else if (arg == "--capture-loopback") {
      s.mode = Mode::captureLoopback;
    } else if (arg == "--mute") {
      s.muteApp = true;
    } else if (arg == "--add-pid" || arg == "--add-bundle" || arg == "--add-exe" || arg == "--exclude-pid" ||
               arg == "--exclude-bundle" || arg == "--exclude-exe") {
      if (i + 1 >= count) continue;  // a value option given last has no effect
      // The kind is what follows the first dash after the leading two: "--exclude-bundle" has it
      // at index 9, giving "bundle". The value is consumed even when it names nothing.
      if (auto target = appTargetOf(arg.substr(arg.find('-', 2) + 1), args[++i]))
        (arg.starts_with("--add-") ? s.addedTargets : s.excludedTargets).push_back(std::move(*target));
    } else if (arg == "--pid" || arg == "--bundle" || arg == "--exe" || arg == "--device-id" || arg == "--rate" ||
               arg == "--channels") {
      if (i + 1 >= count) continue;  // a value option given last has no effect
      // The next argument is taken whatever it looks like, so "--pid --mute" gives pid 0 and does
      // not mute.
      const std::string& value = args[++i];
      if (arg == "--pid") {
        s.pid = static_cast<std::int32_t>(parseDecimal(value, kInt32Min, kInt32Max).value_or(0));
      } else if (arg == "--bundle") {
        s.bundleId = value;
      } else if (arg == "--exe") {
        s.exeName = value;
      } else if (arg == "--device-id") {
        s.deviceId = value;
      } else if (arg == "--rate") {
        // The fallback applies before the clamp: "abc" or a number beyond 64 bits gives the
        // default rate, while "1" gives 8000 and "500000" gives 192000.
        s.sampleRate = std::clamp<std::int64_t>(parseDecimal(value, kInt64Min, kInt64Max).value_or(kDefaultOutputRate),
                                                8000, 192000);
      } else {
        s.channels =
            std::clamp<std::int64_t>(parseDecimal(value, kInt64Min, kInt64Max).value_or(kDefaultOutputChannels), 1, 32);
      }
    }
  }
  return s;
}
