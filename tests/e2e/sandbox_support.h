#pragma once
// The program as a Flatpak application starts it: inside a bubblewrap sandbox with a pid
// namespace of its own, a /.flatpak-info that names the app, and of the outside only the
// machine's read-only system folders, the build tree and the sound servers' sockets. The
// server's access module reads /.flatpak-info through the client's pid, so it classifies
// every client inside as that Flatpak app, with the session manager's rules for such apps.

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e_support.h"

inline constexpr const char* kHostAppId = "org.example.HostApp";
// The private graph's session manager grants this app read and execute only, even when a
// client declares the Manager category (pipewire-start.sh).
inline constexpr const char* kStrictHostAppId = "org.example.StrictHost";

struct Sandbox {
  std::string appId = kHostAppId;
  bool pipewireSocket = true;  // the graph's PipeWire socket
  bool pulseSocket = true;     // pipewire-pulse's socket
  Env env;                     // more environment inside (a client's claims, say)
};

// The bwrap command that runs a command (appended to it) in the sandbox, in the graph's
// environment.
std::vector<std::string> sandboxArgv(const Sandbox& sandbox);
// The same, with the host emulator inside: the e2e tone client playing a tone of this
// frequency through the PulseAudio protocol while it runs the appended command as its child.
std::vector<std::string> sandboxedHostArgv(const Sandbox& sandbox, int hostFrequency);

// The pid of a process in its own pid namespace (the innermost one), 0 when it is gone.
pid_t pidInItsNamespace(pid_t pid);

// Clients of the dump that the server classifies as a Flatpak app of this id.
std::vector<nlohmann::json> flatpakClientsOf(const nlohmann::json& dump, const std::string& appId);

// Runs a client in the sandbox (pw-mon over the PipeWire socket, else pactl subscribe over
// the PulseAudio one) and checks that the server, seen from outside, classifies that very
// client as a Flatpak client of the sandbox's app id. A test in a sandbox that the server
// does not see as one would prove nothing.
testing::AssertionResult serverSeesTheSandbox(const Sandbox& sandbox);
