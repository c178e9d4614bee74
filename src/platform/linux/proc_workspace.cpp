#include "platform/linux/proc_workspace.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <numeric>
#include <utility>

#include "platform/linux/desktop_entries.h"
#include "platform/linux/proc_survey.h"
#include "platform/linux/process_identity.h"
#include "platform/linux/process_name.h"
#include "platform/linux/process_tree.h"

namespace {

using EntryCache = std::map<std::string, std::optional<DesktopEntry>>;
using ClientTable = std::map<std::int32_t, ProcWorkspace::AudioClientProcess>;

constexpr std::size_t kDescribedPerWorker = 16;  // processes that read files: fewer take no worker

struct ProcSource {
  const std::string& procRoot;
  const std::vector<std::string>& folders;
  const std::vector<std::string>& locales;
  uid_t user;
  EntryCache& entries;  // each id's entry read at most once per question
  const ClientTable& audioClients;

  // The audio client of pid in the program's own pid view, if any: a client of the same
  // number in the server's view only is another process.
  const ProcWorkspace::AudioClientProcess* ownViewClient(std::int32_t pid) const {
    const auto client = audioClients.find(pid);
    return client != audioClients.end() && client->second.inOwnView ? &client->second : nullptr;
  }

  // A process as /proc shows it, else as its audio client declares.
  std::optional<RunningApplication> describe(std::int32_t pid, std::optional<ProcFacts> facts,
                                             const ProcWorkspace::AudioClientProcess* client, bool anyProcess) const {
    auto app = facts ? fromFacts(pid, std::move(*facts), client, anyProcess) : std::nullopt;
    return app || !client ? app : fromClients(pid, *client);
  }

  // With anyProcess false, a process without an app id or an audio client is left out.
  std::optional<RunningApplication> fromFacts(std::int32_t pid, ProcFacts facts,
                                              const ProcWorkspace::AudioClientProcess* client, bool anyProcess) const {
    if (!client) {
      if (facts.appId.empty() && !anyProcess) return std::nullopt;
      // The first process of a pid namespace is a sandbox's launcher (bwrap), which carries the
      // sandbox's app id but is no application; it counts only when it plays itself.
      if (facts.launcher) return std::nullopt;
    }
    if (!facts.named) readNames(procRoot + "/" + std::to_string(pid), facts);
    if (!facts.executable) return std::nullopt;
    RunningApplication app;
    app.processIdentifier = pid;
    app.executablePath = std::move(*facts.executable);
    if (facts.processName)
      app.localizedName =
          displayName(std::nullopt, client ? client->name : "", *facts.processName, *app.executablePath);
    // The app id the sound system was told comes first.
    if (client) facts.appId = client->appId;
    return withDesktopEntry(std::move(app), std::move(facts.appId));
  }

  std::optional<RunningApplication> fromClients(std::int32_t pid,
                                                const ProcWorkspace::AudioClientProcess& client) const {
    if (pid <= 0) return std::nullopt;
    RunningApplication app;
    app.processIdentifier = pid;
    if (!client.binary.empty()) app.executablePath = client.binary;
    const std::string& name = client.name.empty() ? client.binary : client.name;
    if (!name.empty()) app.localizedName = name;
    return withDesktopEntry(std::move(app), client.appId);
  }

  // The name and the activation policy that the desktop entry of appId gives.
  RunningApplication withDesktopEntry(RunningApplication app, std::string appId) const {
    app.activationPolicy = kActivationPolicyProhibited;
    if (appId.empty()) return app;
    auto cached = entries.find(appId);
    if (cached == entries.end()) cached = entries.emplace(appId, findDesktopEntry(folders, locales, appId)).first;
    // A hidden entry counts as no entry at all.
    if (const auto& entry = cached->second; entry && !entry->hidden) {
      app.localizedName = entry->name;
      if (!entry->noDisplay) app.activationPolicy = kActivationPolicyRegular;
    }
    app.bundleIdentifier = std::move(appId);
    return app;
  }
};

}  // namespace

ProcWorkspace::ProcWorkspace()
    : ProcWorkspace(
          "/proc",
          desktopApplicationFolders(std::getenv("XDG_DATA_HOME"), std::getenv("XDG_DATA_DIRS"), std::getenv("HOME")),
          nameLocales(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"))) {
  walksCgroups_ = true;
}

ProcWorkspace::ProcWorkspace(std::string procRoot, std::vector<std::string> applicationFolders,
                             std::vector<std::string> nameLocales)
    : procRoot_(std::move(procRoot)),
      applicationFolders_(std::move(applicationFolders)),
      nameLocales_(std::move(nameLocales)),
      user_(::getuid()) {}

std::vector<RunningApplication> ProcWorkspace::runningApplications() {
  std::optional<ProcSurvey> ahead = walksCgroups_ ? takeSurveyAhead() : std::nullopt;
  ProcSurvey survey = ahead ? std::move(*ahead) : surveyProc(procRoot_, user_, walksCgroups_);
  const ClientTable clients = audioClients_ ? audioClients_() : ClientTable();
  std::vector<std::optional<RunningApplication>> described(survey.pids.size());
  // Only processes with an app id or an audio client read more files (names, desktop
  // entries); the rest are left out at once, and take no worker.
  const auto fromFiles = clients.size() + static_cast<std::size_t>(std::count_if(
                                              survey.facts.begin(), survey.facts.end(),
                                              [](const auto& facts) { return facts && !facts->appId.empty(); }));
  inWorkers(
      survey.pids.size(),
      [&](std::size_t first, std::size_t step) {
        EntryCache entries;
        const ProcSource source{procRoot_, applicationFolders_, nameLocales_, user_, entries, clients};
        for (std::size_t i = first; i < survey.pids.size(); i += step)
          described[i] =
              source.describe(survey.pids[i], std::move(survey.facts[i]), source.ownViewClient(survey.pids[i]), false);
      },
      fromFiles < kDescribedPerWorker ? SIZE_MAX : kPidsPerWorker);
  // Audio clients the survey did not read (outside the session's application units) are
  // read now, side by side as the survey was, and join the rest in pid order.
  std::vector<std::int32_t> unread;  // in the clients' order
  for (const auto& [pid, client] : clients)
    if (client.inOwnView && !std::binary_search(survey.pids.begin(), survey.pids.end(), pid)) unread.push_back(pid);
  std::vector<std::optional<ProcFacts>> unreadFacts(unread.size());
  inWorkers(unread.size(), [&](std::size_t first, std::size_t step) {
    for (std::size_t i = first; i < unread.size(); i += step)
      unreadFacts[i] = readFactsOf(unread[i], procRoot_, user_, true);
  });
  EntryCache entries;
  const ProcSource source{procRoot_, applicationFolders_, nameLocales_, user_, entries, clients};
  std::vector<std::pair<std::int32_t, const AudioClientProcess*>> unsurveyed;
  std::size_t next = 0;
  for (const auto& [pid, client] : clients) {
    std::optional<ProcFacts> facts;
    if (client.inOwnView) {
      if (next == unread.size() || unread[next] != pid) continue;  // the survey read it
      facts = std::move(unreadFacts[next++]);
    }
    if (facts) {
      survey.pids.push_back(pid);
      described.push_back(source.describe(pid, std::move(facts), &client, false));
    } else {
      unsurveyed.emplace_back(pid, &client);
    }
  }
  std::vector<std::size_t> order(survey.pids.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return survey.pids[a] < survey.pids[b]; });
  std::vector<RunningApplication> apps;
  for (const std::size_t i : order)
    if (described[i]) apps.push_back(std::move(*described[i]));
  // The processes only the sound system knows: pids in its view alone, and processes that
  // have left /proc while their clients remain.
  for (const auto& [pid, client] : unsurveyed)
    if (auto app = source.fromClients(pid, *client)) apps.push_back(std::move(*app));
  return apps;
}

std::optional<RunningApplication> ProcWorkspace::runningApplication(std::int32_t processIdentifier) {
  EntryCache entries;
  const ClientTable clients = audioClients_ ? audioClients_() : ClientTable();
  const auto client = clients.find(processIdentifier);
  const bool onlyServerView = client != clients.end() && !client->second.inOwnView;
  const ProcSource source{procRoot_, applicationFolders_, nameLocales_, user_, entries, clients};
  const auto* ownClient = source.ownViewClient(processIdentifier);
  auto app = onlyServerView ? source.fromClients(processIdentifier, client->second)
                            : source.describe(processIdentifier,
                                              readFactsOf(processIdentifier, procRoot_, user_, ownClient != nullptr),
                                              ownClient, true);
  if (app && !onlyServerView)
    app->applicationProcessIdentifier =
        applicationRoot(processIdentifier, [this](std::int32_t pid) { return readProcessRecord(pid, procRoot_); });
  return app;
}
