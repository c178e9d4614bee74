#pragma once
// A process that puts back what a tap changed in the graph, however the program ends:
// - links the program cut: a muted tap of a JACK application cuts the application's own
//   links to the speakers (the session manager cannot move such a node, and nothing of ours
//   can silence it while leaving it heard by the tap); links the program makes vanish with
//   it, links it cut do not come back by themselves;
// - the targets of the streams a muted tap moved: the session manager would send a stream
//   whose target vanished to the default sink, not to the one its user chose, and would
//   remember that.
// So before it cuts or moves, the program starts a guardian
// (platform/linux/guardian_process.h): a shell that waits for its standard input to end and
// then makes the links again with pw-link and puts the targets back with pw-metadata. It
// needs /bin/sh and pipewire-bin's tools where the program runs.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/guardian_process.h"
#include "platform/pipewire/pipewire_mirror.h"

// Output port id, input port id.
using PortPair = std::pair<std::uint32_t, std::uint32_t>;

// One stream's target entries in the default metadata as its user left them; a target key
// absent here is deleted.
struct StreamTargets {
  std::uint32_t node = 0;
  PwTargetEntries entries;
  friend bool operator==(const StreamTargets&, const StreamTargets&) = default;
};

using PwTapGuardian = GuardianProcess;

// The guardian's script: a line on standard input dismisses it; its end without one makes
// each link and then puts back the targets that tapGuardianArguments gives it.
std::string tapGuardianScript(const std::vector<PortPair>& links);
// The script's arguments for the targets, five for each metadata change (set or del, subject,
// key, type, value): values reach pw-metadata as arguments, never as script text. Keys to
// delete come before the keys to set: a session manager that remembers a stream's target on
// each change ends with the value set.
std::vector<std::string> tapGuardianArguments(const std::vector<StreamTargets>& targets);

// Starts a guardian for these links and targets; one with pid -1 when it cannot be started.
PwTapGuardian startTapGuardian(const std::vector<PortPair>& links, const std::vector<StreamTargets>& targets = {});
// It leaves without putting anything back (a newer guardian took over, or nothing is left to
// put back).
void dismissTapGuardian(PwTapGuardian& guardian);
// It puts everything back now.
void relinkThroughTapGuardian(PwTapGuardian& guardian);
