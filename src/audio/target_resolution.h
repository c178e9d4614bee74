#pragma once
// Which process objects belong to a target application: the four rules over plain
// values, so that they can be exercised without an audio service or a workspace.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/process_objects.h"
#include "audio/workspace.h"

// The objectIds of the objects kept by the first rule that keeps any, in list order:
//   1. bundleId given: objects with that bundle identifier, ignoring case;
//   2. targetPid 1 or more: objects of that pid, else of the process whose application
//      targetApp (the running application whose pid is targetPid) is part of;
//   3. objects with the bundle identifier (ignoring case) of targetApp, when it has a
//      non-empty one;
//   4. exeName given: objects of the first running application whose executable file
//      name, or else display name, equals exeName ignoring case, and that has objects
//      (by its pid, or by its bundle identifier ignoring case).
std::vector<AudioObjectID> matchProcessObjects(const std::vector<AudioProcObjectInfo>& objects, std::int32_t targetPid,
                                               std::string_view bundleId, std::string_view exeName,
                                               const std::optional<RunningApplication>& targetApp,
                                               const std::vector<RunningApplication>& runningApps);

// The objects of several targets, each resolved alone by the rules above, as one list: in the
// order first met, each object once (an application named twice is captured once).
std::vector<AudioObjectID> matchTargetsObjects(const std::vector<AudioProcObjectInfo>& objects,
                                               const std::vector<AppTarget>& targets,
                                               const std::vector<std::optional<RunningApplication>>& targetApps,
                                               const std::vector<RunningApplication>& runningApps);
