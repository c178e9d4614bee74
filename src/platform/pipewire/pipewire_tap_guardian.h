#pragma once
// A process that puts back links the program cut, however the program ends. A muted tap of a
// JACK application cuts the application's own links to the speakers (the session manager
// cannot move such a node, and nothing of ours can silence it while leaving it heard by the
// tap); links the program makes vanish with it, links it cut do not come back by themselves.
// So before it cuts, the program starts a guardian (platform/linux/guardian_process.h): a
// shell that waits for its standard input to end and then makes the links again with
// pw-link. It needs /bin/sh and pw-link (pipewire-bin) where the program runs.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/guardian_process.h"

// Output port id, input port id.
using PortPair = std::pair<std::uint32_t, std::uint32_t>;

using PwTapGuardian = GuardianProcess;

// The guardian's script: a line on standard input dismisses it; its end without one makes
// each link.
std::string tapGuardianScript(const std::vector<PortPair>& links);

// Starts a guardian for these links; one with pid -1 when it cannot be started.
PwTapGuardian startTapGuardian(const std::vector<PortPair>& links);
// It leaves without linking (a newer guardian took over, or nothing is left to put back).
void dismissTapGuardian(PwTapGuardian& guardian);
// It makes the links now.
void releaseTapGuardian(PwTapGuardian& guardian);
