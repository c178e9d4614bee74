#pragma once
// Which running applications the listing offers, merged and ordered: rules over plain
// values (the process objects, the running applications, who we are).

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "audio/process_objects.h"
#include "audio/workspace.h"

struct ListedApp {
  std::int32_t pid = 0;
  std::string exeName;
  std::string bundleId;
  std::string name;
  bool hasActiveAudio = false;
  bool hasAudioSession = false;
  friend bool operator==(const ListedApp&, const ListedApp&) = default;
};

// Processes never listed and whose process objects are ignored.
struct ListingExclusions {
  std::int32_t ownPid = 0;
  std::int32_t parentPid = 0;
  std::string_view hostBundleId;
};

// Which pids and bundle identifiers (exact text) are audio clients, and whether each is
// producing output: a pid's last object decides, a bundle is running when any object is.
struct AudioClientTables {
  std::unordered_map<std::int32_t, bool> byPid;
  std::unordered_map<std::string, bool> byBundle;
};

AudioClientTables tabulateAudioClients(const std::vector<AudioProcObjectInfo>& objects,
                                       const ListingExclusions& exclusions);

// One entry per merge key (the lower-cased bundle identifier, else the lower-cased
// executable name), in the order the keys were first met. The first application met
// under a key gives the entry its pid and texts; the flags are OR-ed over all of them.
std::vector<ListedApp> mergeApplications(const std::vector<RunningApplication>& runningApps,
                                         const AudioClientTables& clients, const ListingExclusions& exclusions);

// Stable: producing output first, then audio clients, each group by lower-cased name.
void sortListedApps(std::vector<ListedApp>& apps);
