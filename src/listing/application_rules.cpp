/*
 * Builds the application listing in steps: process objects become lookup tables by pid and by
 * bundle, running applications are matched against those tables and merged by key, and the merged
 * entries are sorted. The tables must therefore be complete before merging starts.
 */
#include "listing/application_rules.h"

#include <algorithm>

#include "audio/text_rules.h"

namespace {

constexpr std::string_view kFinderBundleId = "com.apple.finder";
constexpr std::string_view kDockBundleId = "com.apple.dock";
constexpr std::string_view kLastResortName = "App";

template <typename Map, typename Key>
bool valueOr(const Map& map, const Key& key, bool fallback) {
  const auto it = map.find(key);
  return it == map.end() ? fallback : it->second;
}

}  // namespace

AudioClientTables tabulateAudioClients(const std::vector<AudioProcObjectInfo>& objects,
                                       const ListingExclusions& exclusions) {
  AudioClientTables tables;
  for (const AudioProcObjectInfo& object : objects) {
    if (object.pid == exclusions.ownPid || object.pid == exclusions.parentPid) continue;
    if (object.bundleId == exclusions.hostBundleId) continue;
    tables.byPid[object.pid] = object.isRunningOutput;
    if (!object.bundleId.empty()) {
      // A bundle met for the first time is inserted as false, so it has an entry even when nothing
      // is running; mergeApplications takes the mere presence of an entry as being an audio
      // client.
      bool& running = tables.byBundle[object.bundleId];
      running = running || object.isRunningOutput;
    }
  }
  return tables;
}

std::vector<ListedApp> mergeApplications(const std::vector<RunningApplication>& runningApps,
                                         const AudioClientTables& clients, const ListingExclusions& exclusions) {
  std::vector<ListedApp> entries;
  std::unordered_map<std::string, std::size_t> entryOfKey;
  for (const RunningApplication& app : runningApps) {
    const std::int32_t pid = app.processIdentifier;
    if (pid == exclusions.ownPid || pid == exclusions.parentPid) continue;
    const std::string bundle = app.bundleIdentifier.value_or(std::string());
    if (bundle == exclusions.hostBundleId || bundle == kFinderBundleId || bundle == kDockBundleId) continue;

    // The bundle match covers audio that belongs to another process of the same bundle. An
    // application without a bundle identifier can match by pid only.
    const bool hasClient = clients.byPid.count(pid) != 0 || (!bundle.empty() && clients.byBundle.count(bundle) != 0);
    // An audio client is kept whatever its activation policy; the others must be regular
    // applications.
    if (!hasClient && app.activationPolicy != kActivationPolicyRegular) continue;

    const std::optional<std::string> executable =
        app.executablePath ? std::optional(lastPathComponent(*app.executablePath)) : std::nullopt;
    std::string name = app.localizedName ? *app.localizedName : executable.value_or(std::string(kLastResortName));
    // The two texts back each other up: without an executable path exeName takes the name, and
    // with neither text both become "App".
    std::string exeName = executable.value_or(name);
    const std::string key = caseInsensitiveKey(bundle.empty() ? exeName : bundle);
    const bool active =
        valueOr(clients.byPid, pid, false) || (!bundle.empty() && valueOr(clients.byBundle, bundle, false));

    // entries.size() is the index the new entry is about to get, and emplace leaves a known key's
    // index alone: keys a, b, a yield 0, 1 and 0 again. Indices stay valid when the vector
    // reallocates, which references would not.
    const auto [it, isNew] = entryOfKey.emplace(key, entries.size());
    if (isNew) {
      entries.push_back(ListedApp{pid, std::move(exeName), bundle, std::move(name), active, hasClient});
    } else {
      ListedApp& entry = entries[it->second];
      entry.hasActiveAudio = entry.hasActiveAudio || active;
      entry.hasAudioSession = entry.hasAudioSession || hasClient;
    }
  }
  return entries;
}

void sortListedApps(std::vector<ListedApp>& apps) {
  struct Keyed {
    std::string nameKey;
    ListedApp app;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(apps.size());
  // Each key is computed once here, not at every comparison. Braced initializers run left to
  // right, so the name is read before the app is moved away.
  for (ListedApp& app : apps) keyed.push_back({caseInsensitiveKey(app.name), std::move(app)});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    // When the flags differ, a comes first exactly if its own flag is set, which puts true ahead
    // of false.
    if (a.app.hasActiveAudio != b.app.hasActiveAudio) return a.app.hasActiveAudio;
    if (a.app.hasAudioSession != b.app.hasAudioSession) return a.app.hasAudioSession;
    // Keys are NFC UTF-8, whose byte order is code-point order.
    return a.nameKey < b.nameKey;
  });
  for (std::size_t i = 0; i < apps.size(); ++i) apps[i] = std::move(keyed[i].app);
}
