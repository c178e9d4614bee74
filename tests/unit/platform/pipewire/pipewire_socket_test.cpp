// Where a PipeWire socket could be, and when the probe of PipeWire is spared.

#include "platform/pipewire/pipewire_socket.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

using Env = std::map<std::string, std::string>;

// The lookup keeps its own copy of the map, so it does not depend on the argument's lifetime. An
// unset variable gives nullopt and a variable set to nothing gives an empty text, a difference the
// empty remote case needs.
EnvironmentLookup lookupIn(const Env& env) {
  return [env](const char* name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

struct SocketCase {
  const char* what;
  Env env;
  std::set<std::string> foldersWithSocket;
  bool mayExist;
};

// A remote that is named settles the answer without a look at any folder. Otherwise one folder
// with a socket is enough, and /run/pipewire is looked at although no variable names it.
TEST(PipewireSocket, TheProbeIsSparedOnlyWhereNoSocketCanBe) {
  const SocketCase cases[] = {
      {"the runtime folder holds one", {{"XDG_RUNTIME_DIR", "/run/user/1000"}}, {"/run/user/1000"}, true},
      {"PIPEWIRE_RUNTIME_DIR holds one", {{"PIPEWIRE_RUNTIME_DIR", "/p"}, {"XDG_RUNTIME_DIR", "/x"}}, {"/p"}, true},
      {"the system folder holds one", {{"XDG_RUNTIME_DIR", "/x"}}, {"/run/pipewire"}, true},
      {"a remote is named: the library decides", {{"PIPEWIRE_REMOTE", "/elsewhere/socket"}}, {}, true},
      {"a sandbox with only the PulseAudio socket", {{"XDG_RUNTIME_DIR", "/run/user/1000"}}, {}, false},
      {"no folder named at all", {}, {}, false},
      {"an empty remote names none", {{"PIPEWIRE_REMOTE", ""}, {"XDG_RUNTIME_DIR", "/x"}}, {}, false},
  };
  for (const auto& c : cases) {
    // Stands in for the file system, so the result does not depend on the machine that runs the
    // test.
    const auto has = [&](const std::string& folder) { return c.foldersWithSocket.count(folder) > 0; };
    EXPECT_EQ(pipewireSocketMayExist(lookupIn(c.env), has), c.mayExist) << c.what;
  }
  // The folders keep their order, with the system folder last, and variables that are not set
  // leave no empty entry.
  EXPECT_EQ(pipewireSocketFolders(lookupIn({{"XDG_RUNTIME_DIR", "/x"}, {"USERPROFILE", "/u"}})),
            (std::vector<std::string>{"/x", "/u", "/run/pipewire"}));
}

}  // namespace
