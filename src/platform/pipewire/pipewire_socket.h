#pragma once
// Whether a PipeWire server could answer at all, told without loading the client library's
// modules: the library looks for its socket by name ($PIPEWIRE_REMOTE, else "pipewire-0",
// and "pipewire-0-manager" beside it) in the runtime folder ($PIPEWIRE_RUNTIME_DIR, else
// $XDG_RUNTIME_DIR, else $USERPROFILE) and in /run/pipewire. Where no such folder holds a
// "pipewire-0…" entry and no remote is named, no server answers, and the probe of PipeWire
// (a few milliseconds of module loading) is spared; a sandbox that grants only the
// PulseAudio socket is such a place.

#include <functional>
#include <optional>
#include <string>
#include <vector>

using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The folders where a default socket could be, the ones the environment names first.
std::vector<std::string> pipewireSocketFolders(const EnvironmentLookup& env);
// False only when no remote is named and none of the folders holds an entry whose name
// begins with "pipewire-0"; folderHasSocket answers for one folder.
bool pipewireSocketMayExist(const EnvironmentLookup& env,
                            const std::function<bool(const std::string& folder)>& folderHasSocket);
// The same for this process's environment and file system.
bool pipewireSocketMayExist();
