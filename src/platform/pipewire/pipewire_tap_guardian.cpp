#include "platform/pipewire/pipewire_tap_guardian.h"

#include <unistd.h>

// POSIX has the program declare it; glibc's unistd.h does too, but only under _GNU_SOURCE.
extern char** environ;  // NOLINT(readability-redundant-declaration)

std::string tapGuardianScript(const std::vector<PortPair>& links) {
  std::string script = "read -r line || {";
  for (const auto& [output, input] : links)
    script += " pw-link " + std::to_string(output) + " " + std::to_string(input) + ";";
  script +=
      " while [ \"$#\" -ge 5 ]; do"
      " if [ \"$1\" = del ]; then pw-metadata -n default -d -- \"$2\" \"$3\";"
      " elif [ -n \"$4\" ]; then pw-metadata -n default -- \"$2\" \"$3\" \"$5\" \"$4\";"
      " else pw-metadata -n default -- \"$2\" \"$3\" \"$5\"; fi;"
      " shift 5; done; true; }";
  return script;
}

std::vector<std::string> tapGuardianArguments(const std::vector<StreamTargets>& targets) {
  std::vector<std::string> arguments;
  for (const StreamTargets& stream : targets) {
    const std::string subject = std::to_string(stream.node);
    for (const std::string_view key : kPwStreamTargetKeys)
      if (!stream.entries.count(key)) arguments.insert(arguments.end(), {"del", subject, std::string(key), "", ""});
    for (const auto& [key, entry] : stream.entries)
      arguments.insert(arguments.end(), {"set", subject, key, entry.type, entry.value});
  }
  return arguments;
}

PwTapGuardian startTapGuardian(const std::vector<PortPair>& links, const std::vector<StreamTargets>& targets) {
  // A guardian that could not run its shell would leave cut links lost for good.
  if (::access("/bin/sh", X_OK) != 0) return {};
  // Made before the fork: the child of a process whose threads run only execs.
  const std::string script = tapGuardianScript(links);
  std::vector<std::string> arguments = tapGuardianArguments(targets);
  std::vector<char*> argv = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()),
                             const_cast<char*>("sh")};
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  return launchGuardian([](void* data) { ::execve("/bin/sh", static_cast<char**>(data), environ); }, argv.data());
}

void dismissTapGuardian(PwTapGuardian& guardian) {
  tellGuardian(guardian, "\n");
  releaseGuardian(guardian);
}

void relinkThroughTapGuardian(PwTapGuardian& guardian) { releaseGuardian(guardian); }
