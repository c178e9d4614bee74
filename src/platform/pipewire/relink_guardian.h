#pragma once
// A process that puts back links the program cut, however the program ends. A muted tap of a
// JACK application cuts the application's own links to the speakers (the session manager
// cannot move such a node, and nothing of ours can silence it while leaving it heard by the
// tap); links the program makes vanish with it, links it cut do not come back by themselves.
// So before it cuts, the program starts a guardian: a shell in a session of its own that
// waits for its standard input (one end of a socket the program holds) to end and then makes
// the links again with pw-link. The kernel closes the socket on any end, SIGKILL included.
// It needs /bin/sh and pw-link (pipewire-bin) where the program runs.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Output port id, input port id.
using PortPair = std::pair<std::uint32_t, std::uint32_t>;

struct RelinkGuardian {
  pid_t pid = -1;
  int socket = -1;  // our end; -1 when none runs
};

// The guardian's script: a line on standard input dismisses it; its end without one makes
// each link.
std::string relinkScript(const std::vector<PortPair>& links);

// Starts a guardian for these links; one with pid -1 when it cannot be started.
RelinkGuardian startRelinkGuardian(const std::vector<PortPair>& links);
// It leaves without linking (a newer guardian took over, or nothing is left to put back).
void dismissRelinkGuardian(RelinkGuardian& guardian);
// It makes the links now.
void releaseRelinkGuardian(RelinkGuardian& guardian);
