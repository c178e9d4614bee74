// Argument vectors (the input split on NUL) into the parse and the dispatch. The parse is
// checked against a second, deliberately plain reading of the option table; the dispatch
// runs over an empty fake platform without process taps, so no capture ever starts.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/host_texts.h"
#include "base/status_line.h"
#include "cli/command_line.h"
#include "cli/dispatch.h"
#include "fakes/fake_audio_hardware.h"
#include "fakes/fake_workspace.h"
#include "fuzz_support.h"

namespace {

// Sign and digits, accumulated with saturation, then the range test.
std::optional<std::int64_t> referenceDecimal(const std::string& v, std::int64_t min, std::int64_t max) {
  std::size_t i = 0;
  bool negative = false;
  // At most one sign is consumed here, so a second one, as in "+-5", fails the digit test below.
  // Empty text and a lone sign both leave nothing to read and give no value.
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
  if (i == v.size()) return std::nullopt;
  constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t magnitude = 0;
  for (; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(v[i] - '0');
    // Testing before multiplying keeps the sum from wrapping. With digit 6 the largest magnitude
    // that still fits is 1844674407370955160; one more saturates. Once saturated the magnitude
    // stays there, above either limit, so longer digit strings are refused rather than read as a
    // small number.
    magnitude = magnitude > (kSaturated - digit) / 10 ? kSaturated : magnitude * 10 + digit;
  }
  // |min| and max as magnitudes; min is negative or zero for every caller here.
  const std::uint64_t limit = negative ? 0 - static_cast<std::uint64_t>(min) : static_cast<std::uint64_t>(max);
  // This must come before the casts back to signed. For the full 64-bit range the limit is 2^63 on
  // the negative side and 2^63 - 1 on the positive, so "-9223372036854775808" is accepted and the
  // same digits without the sign are not.
  if (magnitude > limit) return std::nullopt;
  const std::int64_t value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  if (value < min || value > max) return std::nullopt;
  return value;
}

constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// Walks the arguments once, left to right. A repeated mode or single-value option overwrites the
// earlier one, while the --add- and --exclude- options append in order, duplicates included.
// Unknown words are skipped without an error.
Settings referenceParse(const std::vector<std::string>& args) {
  Settings s;
  const std::vector<std::pair<std::string, Mode>> modes = {{"--list", Mode::list},
                                                           {"--capture-app", Mode::captureApp},
                                                           {"--capture-device", Mode::captureDevice},
                                                           {"--capture-loopback", Mode::captureLoopback}};
  const std::vector<std::string> withValue = {
      "--pid",     "--bundle",     "--exe",     "--device-id",   "--rate",           "--channels",
      "--add-pid", "--add-bundle", "--add-exe", "--exclude-pid", "--exclude-bundle", "--exclude-exe"};
  std::size_t i = 1;
  while (i < args.size()) {
    const std::string& a = args[i];
    const auto mode = std::find_if(modes.begin(), modes.end(), [&](const auto& m) { return m.first == a; });
    if (mode != modes.end()) {
      s.mode = mode->second;
    } else if (a == "--mute") {
      s.muteApp = true;
    } else if (std::find(withValue.begin(), withValue.end(), a) != withValue.end() && i + 1 < args.size()) {
      // The next argument is taken as the value whatever it looks like: "--pid --mute" gives pid 0
      // and leaves mute unset. An option that needs a value but comes last never gets here and is
      // ignored.
      const std::string& v = args[++i];
      if (a == "--pid") s.pid = static_cast<std::int32_t>(referenceDecimal(v, kInt32Min, kInt32Max).value_or(0));
      if (a == "--bundle") s.bundleId = v;
      if (a == "--exe") s.exeName = v;
      if (a == "--device-id") s.deviceId = v;
      if (a == "--rate") {
        const std::int64_t r = referenceDecimal(v, kInt64Min, kInt64Max).value_or(48000);
        // Range and readability are separate cases: "999999999999" fits 64 bits and is clamped to
        // 192000, but text that is no number, or overflows 64 bits, falls back to 48000. Channels
        // work the same way, with 2 as the fallback.
        s.sampleRate = r < 8000 ? 8000 : r > 192000 ? 192000 : r;
      }
      if (a == "--channels") {
        const std::int64_t c = referenceDecimal(v, kInt64Min, kInt64Max).value_or(2);
        s.channels = c < 1 ? 1 : c > 32 ? 32 : c;
      }
      // One more application, unless the value names none.
      const bool add = a.rfind("--add-", 0) == 0, exclude = a.rfind("--exclude-", 0) == 0;
      if (add || exclude) {
        AppTarget t;
        if (a.ends_with("-pid")) {
          const std::int64_t pid = referenceDecimal(v, kInt32Min, kInt32Max).value_or(0);
          // Zero, negative and unreadable pids leave the target as constructed, so the test below
          // drops it, as it drops an empty bundle or executable name.
          if (pid >= 1) t.pid = static_cast<std::int32_t>(pid);
        } else if (a.ends_with("-bundle")) {
          t.bundleId = v;
        } else {
          t.exeName = v;
        }
        if (t.pid >= 1 || !t.bundleId.empty() || !t.exeName.empty())
          (add ? s.addedTargets : s.excludedTargets).push_back(t);
      }
    }
    ++i;
  }
  return s;
}

// Compares the whole settings first, then tests the ranges on their own, which would also catch a
// clamping mistake made by both parsers.
void checkParse(const std::vector<std::string>& args) {
  const Settings s = parseCommandLine(args);
  FUZZ_CHECK(s == referenceParse(args));
  FUZZ_CHECK(s.sampleRate >= 8000 && s.sampleRate <= 192000);
  FUZZ_CHECK(s.channels >= 1 && s.channels <= 32);

  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    FUZZ_CHECK(parseDecimal(a, kInt32Min, kInt32Max) == referenceDecimal(a, kInt32Min, kInt32Max));
    FUZZ_CHECK(parseDecimal(a, kInt64Min, kInt64Max) == referenceDecimal(a, kInt64Min, kInt64Max));
    // Any in-range decimal text is a pid, and the pid's own decimal text reads back as it.
    if (const auto pid = referenceDecimal(a, kInt32Min, kInt32Max)) {
      FUZZ_CHECK(parseCommandLine({"tap", "--pid", a}).pid == *pid);
      // The first parse takes the text as given, the second its canonical form: "+007" and "7"
      // must both yield 7.
      FUZZ_CHECK(parseCommandLine({"tap", "--pid", std::to_string(*pid)}).pid == *pid);
    }
  }
}

void checkDispatch(const Settings& s) {
  // Input-device capture would start the stop watchers and a writer thread.
  if (s.mode == Mode::captureDevice) return;
  FakeAudioHardware audio;
  FakeWorkspace workspace;
  Platform platform{audio, workspace, false};
  int asked = 0;
  std::int32_t status;
  std::string out, err;
  {
    CapturedOutput capturedOut(STDOUT_FILENO);
    CapturedOutput capturedErr(STDERR_FILENO);
    // The platform is handed over through a callback, so the count shows whether dispatch asked
    // for it: not at all without a mode, exactly once otherwise.
    status = dispatch(s, [&]() -> Platform& {
      ++asked;
      return platform;
    });
    // The texts are copied out here because both captures end with this scope, while the checks
    // below need the output.
    out = capturedOut.text();
    err = capturedErr.text();
  }
  FUZZ_CHECK(asked == (s.mode == Mode::none ? 0 : 1));
  if (s.mode == Mode::none) {
    FUZZ_CHECK(status == 1);
    FUZZ_CHECK(out.empty());
    FUZZ_CHECK(err == kUsageText);
  } else if (s.mode == Mode::list) {
    FUZZ_CHECK(status == 0);
    FUZZ_CHECK(err.empty());
    // One document on one line; nothing is listed over an empty platform.
    FUZZ_CHECK(std::count(out.begin(), out.end(), '\n') == 1 && out.back() == '\n');
    // With exceptions turned off, malformed output yields a discarded value, which has to be ruled
    // out before the fields are indexed.
    const auto document = nlohmann::json::parse(out, nullptr, false);
    FUZZ_CHECK(!document.is_discarded());
    FUZZ_CHECK(document["apps"].empty() && document["devices"].empty());
    FUZZ_CHECK(document["supportsAppCapture"] == false && document["systemLoopbackDevices"].empty());
  } else {
    // Application and loopback capture are both refused on this platform, with the same status and
    // differing only in the message.
    FUZZ_CHECK(status == 10);
    FUZZ_CHECK(out.empty());
    const std::string_view message = s.mode == Mode::captureApp ? kAppCaptureGateMessage : kLoopbackGateMessage;
    FUZZ_CHECK(err == statusLine("error", message, 0));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  keepReportsOnStandardError();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args{"corvanelle-audio-tap"};
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!input.empty()) {
    // Empty pieces are kept as empty arguments: "--exe", NUL gives "--exe" and "", so an option
    // can receive an empty value. Wholly empty input adds nothing and leaves just the program
    // name.
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = input.find('\0', start);
      args.emplace_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  checkParse(args);
  checkDispatch(parseCommandLine(args));
  return 0;
}
