#include "platform/pipewire/pipewire_tap_guardian.h"

#include <unistd.h>

// POSIX has the program declare it; glibc's unistd.h does too, but only under _GNU_SOURCE.
extern char** environ;  // NOLINT(readability-redundant-declaration)

std::string tapGuardianScript(const std::vector<PortPair>& links) {
  std::string script = "read -r line || {";
  for (const auto& [output, input] : links)
    script += " pw-link " + std::to_string(output) + " " + std::to_string(input) + ";";
  script += " true; }";
  return script;
}

PwTapGuardian startTapGuardian(const std::vector<PortPair>& links) {
  // A guardian that could not run its shell would leave cut links lost for good.
  if (::access("/bin/sh", X_OK) != 0) return {};
  // Made before the fork: the child of a process whose threads run only execs.
  const std::string script = tapGuardianScript(links);
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()), nullptr};
  return launchGuardian([](void* data) { ::execve("/bin/sh", static_cast<char**>(data), environ); }, argv);
}

void dismissTapGuardian(PwTapGuardian& guardian) {
  tellGuardian(guardian, "\n");
  releaseGuardian(guardian);
}

void releaseTapGuardian(PwTapGuardian& guardian) { releaseGuardian(guardian); }
