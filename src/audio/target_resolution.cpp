/*
 * Decides which process objects belong to a requested application, working only on data passed in.
 * For one target the rules run from most to least specific and the first that finds something ends
 * the search: bundle identifier, the pid itself, the process of its owning application, that
 * application's bundle identifier, then executable or display name. Results of different rules are
 * not mixed, and IDs keep the order of the object list. Several targets are resolved one by one
 * and merged.
 */
#include "audio/target_resolution.h"

#include <algorithm>
#include <string>

#include "audio/text_rules.h"

namespace {

// Points into the caller's object list, so it must not outlive that list. The key is computed once
// here because several rules may compare it.
struct Candidate {
  const AudioProcObjectInfo* object;
  std::string bundleKey;  // caseInsensitiveKey of its bundleId
};

template <typename Keep>
std::vector<AudioObjectID> keep(const std::vector<Candidate>& candidates, Keep&& kept) {
  std::vector<AudioObjectID> ids;
  for (const Candidate& c : candidates)
    if (kept(c)) ids.push_back(c.object->objectId);
  return ids;
}

// Objects with this bundle identifier, ignoring case. An empty identifier keeps none.
std::vector<AudioObjectID> byBundle(const std::vector<Candidate>& candidates, std::string_view bundleId) {
  if (bundleId.empty()) return {};
  const std::string key = caseInsensitiveKey(bundleId);
  return keep(candidates, [&](const Candidate& c) { return !c.object->bundleId.empty() && c.bundleKey == key; });
}

// Needs a non-empty exeName: an application without a path or name yields an empty text, which an
// empty name would match. A matching application without audio objects is passed over, so if pids
// 10 and 20 share the name and only 20 has an object, the object of 20 is returned.
std::vector<AudioObjectID> byExecutableOrName(const std::vector<Candidate>& candidates, std::string_view exeName,
                                              const std::vector<RunningApplication>& runningApps) {
  const std::string wanted = caseInsensitiveKey(exeName);
  for (const RunningApplication& app : runningApps) {
    const std::string executable = app.executablePath ? lastPathComponent(*app.executablePath) : std::string();
    const bool matches = caseInsensitiveKey(executable) == wanted ||
                         caseInsensitiveKey(app.localizedName.value_or(std::string())) == wanted;
    if (!matches) continue;
    const std::string appBundle = app.bundleIdentifier ? caseInsensitiveKey(*app.bundleIdentifier) : std::string();
    auto ids = keep(candidates, [&](const Candidate& c) {
      // The identifier also brings in objects of other processes of the same application. Without
      // the check for an empty one, an application lacking an identifier would claim every object
      // that lacks one too.
      return c.object->pid == app.processIdentifier || (!appBundle.empty() && c.bundleKey == appBundle);
    });
    if (!ids.empty()) return ids;
  }
  return {};
}

}  // namespace

std::vector<AudioObjectID> matchProcessObjects(const std::vector<AudioProcObjectInfo>& objects, std::int32_t targetPid,
                                               std::string_view bundleId, std::string_view exeName,
                                               const std::optional<RunningApplication>& targetApp,
                                               const std::vector<RunningApplication>& runningApps) {
  if (objects.empty()) return {};
  std::vector<Candidate> candidates;
  candidates.reserve(objects.size());
  for (const AudioProcObjectInfo& object : objects)
    candidates.push_back({&object, caseInsensitiveKey(object.bundleId)});

  if (auto ids = byBundle(candidates, bundleId); !ids.empty()) return ids;
  if (targetPid >= 1) {
    if (auto ids = keep(candidates, [&](const Candidate& c) { return c.object->pid == targetPid; }); !ids.empty())
      return ids;
    // Covers a pid that plays no sound itself but belongs to an application whose main process
    // does: with target 812 and owner 800, the objects of 800 are taken. An unknown application
    // gives owner 0, and an owner equal to the target was already tried above.
    if (const std::int32_t owner = targetApp ? targetApp->applicationProcessIdentifier : 0;
        owner >= 1 && owner != targetPid)
      if (auto ids = keep(candidates, [&](const Candidate& c) { return c.object->pid == owner; }); !ids.empty())
        return ids;
    // Last resort for a pid: any object that carries its application's identifier, whichever
    // process it belongs to.
    if (targetApp && targetApp->bundleIdentifier)
      if (auto ids = byBundle(candidates, *targetApp->bundleIdentifier); !ids.empty()) return ids;
  }
  if (!exeName.empty()) return byExecutableOrName(candidates, exeName, runningApps);
  return {};
}

std::vector<AudioObjectID> matchTargetsObjects(const std::vector<AudioProcObjectInfo>& objects,
                                               const std::vector<AppTarget>& targets,
                                               const std::vector<std::optional<RunningApplication>>& targetApps,
                                               const std::vector<RunningApplication>& runningApps) {
  std::vector<AudioObjectID> all;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const AppTarget& target = targets[i];
    // A named empty value lets both branches below yield a reference to the same const type, so no
    // application record is copied. A targetApps list shorter than targets counts as unknown
    // applications.
    const std::optional<RunningApplication> none;
    const auto& app = i < targetApps.size() ? targetApps[i] : none;
    // Targets can overlap, so an ID already collected is skipped: {5, 7} followed by {7, 9} gives
    // {5, 7, 9}. A target that matches nothing adds nothing and does not stop the others.
    for (AudioObjectID id : matchProcessObjects(objects, target.pid, target.bundleId, target.exeName, app, runningApps))
      if (std::find(all.begin(), all.end(), id) == all.end()) all.push_back(id);
  }
  return all;
}
