#pragma once
// The running applications of the user's session, as plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

constexpr std::int64_t kActivationPolicyRegular = 0;
constexpr std::int64_t kActivationPolicyAccessory = 1;
constexpr std::int64_t kActivationPolicyProhibited = 2;

struct RunningApplication {
  std::int32_t processIdentifier = 0;
  std::optional<std::string> bundleIdentifier;
  std::optional<std::string> localizedName;
  std::optional<std::string> executablePath;  // only its last path component is used
  std::int64_t activationPolicy = kActivationPolicyRegular;
  // The process whose application this one is part of, where the platform groups processes
  // into applications (a helper that plays for its browser): 0 when it tells none.
  std::int32_t applicationProcessIdentifier = 0;
  friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

// Both calls: on the main thread, one at a time. They read the system's process records, the
// desktop's application entries and the sound server's clients (a wait bounded as the audio
// service's calls are), and never fail: what cannot be read is absent.
class Workspace {
 public:
  virtual ~Workspace() = default;
  // The session's applications as they run now, in no set order; empty when none can be read.
  virtual std::vector<RunningApplication> runningApplications() = 0;
  // The running application of that process; absent when no such process runs (or, for
  // identifiers below 1, at all).
  virtual std::optional<RunningApplication> runningApplication(std::int32_t processIdentifier) = 0;
};

// Last path component of an executable location, as a file URL gives it: "/usr/bin/" gives
// "bin", "/" gives "/", "" gives "".
std::string lastPathComponent(const std::string& path);
