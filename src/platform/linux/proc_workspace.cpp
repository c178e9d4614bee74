#include "platform/linux/proc_workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>
#include <utility>

#include "base/stop_flag.h"
#include "platform/linux/client_identity.h"
#include "platform/linux/process_identity.h"
#include "platform/linux/process_name.h"
#include "platform/linux/process_tree.h"
#include "platform/linux/small_files.h"

namespace {

// The escapes of a desktop entry's string values: \s \n \t \r \\.
std::string unescapeValue(std::string_view value) {
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      text += value[i];
      continue;
    }
    switch (value[++i]) {
      case 's': text += ' '; break;
      case 'n': text += '\n'; break;
      case 't': text += '\t'; break;
      case 'r': text += '\r'; break;
      case '\\': text += '\\'; break;
      default: text += '\\'; text += value[i];
    }
  }
  return text;
}

// The desktop entry whose file id is appId: <folder>/<appId>.desktop, or one folder down,
// where the id's "-" stands for the "/" (kde4/foo.desktop has the id kde4-foo). The first
// folder that has the file decides, even when its entry is hidden.
std::optional<DesktopEntry> findDesktopEntry(const std::vector<std::string>& folders,
                                             const std::vector<std::string>& locales, const std::string& appId) {
  for (const auto& folder : folders) {
    std::vector<std::string> candidates{folder + "/" + appId + ".desktop"};
    for (auto dash = appId.find('-'); dash != std::string::npos; dash = appId.find('-', dash + 1)) {
      candidates.push_back(folder + "/" + appId.substr(0, dash) + "/" + appId.substr(dash + 1) + ".desktop");
    }
    for (const auto& path : candidates) {
      if (auto text = readSmallFile(path)) return parseDesktopEntry(*text, locales);
    }
  }
  return std::nullopt;
}

// Pid 1 of its own pid namespace, by the last pid of its NSpid line.
bool isNamespaceLauncher(const std::string& procFolder) {
  const auto status = readSmallFile(procFolder + "/status");
  if (!status) return false;
  const auto nspids = nspidsOfStatus(*status);
  return !nspids.empty() && nspids.back() == 1;
}

using EntryCache = std::map<std::string, std::optional<DesktopEntry>>;
using ClientTable = std::map<std::int32_t, ProcWorkspace::AudioClientProcess>;

// What /proc shows of one process of this user, before the sound server's word on it.
struct ProcFacts {
  std::string appId;                      // of its sandbox or its cgroup; "" when it has none
  bool launcher = false;                  // the first process of its pid namespace
  bool named = false;                     // the executable and the process name were read
  std::optional<std::string> executable;  // absent for a kernel thread or a process that has gone
  std::optional<std::string> processName;
};

// The processes of /proc in pid order, each with its facts.
struct ProcSurvey {
  std::vector<std::int32_t> pids;
  std::vector<std::optional<ProcFacts>> facts;
  CgroupMembership cgroups;
};

constexpr std::size_t kPidsPerWorker = 128;
constexpr std::size_t kMaxWorkers = 4;

// Runs work(first, step) on a few workers that share a long list of processes, since the
// kernel answers the lookups of different processes side by side: worker k takes the
// indexes k, k + step, ...
template <typename Work>
void inWorkers(std::size_t count, const Work& work) {
  const std::size_t workers =
      count < kPidsPerWorker ? 1 : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxWorkers);
  std::vector<std::thread> threads;
  {
    // Stop signals stay with the threads that wait for them.
    StopSignalsBlocked blocked;
    for (std::size_t worker = 1; worker < workers; ++worker) threads.emplace_back(work, worker, workers);
  }
  work(0, workers);
  for (auto& thread : threads) thread.join();
}

// Reads the executable and the process name of a process folder.
void readNames(const std::string& folder, ProcFacts& facts) {
  facts.named = true;
  facts.executable = readProcessExecutable(folder);
  if (!facts.executable) return;  // a kernel thread, or a process that has just ended
  if (auto comm = readSmallFile(folder + "/comm")) {
    while (!comm->empty() && comm->back() == '\n') comm->pop_back();
    // argv[0] is read only when the kernel has cut the name.
    std::string argv0;
    if (comm->size() >= kKernelProcessNameBytes)
      if (auto cmdline = readSmallFile(folder + "/cmdline")) argv0 = cmdline->substr(0, cmdline->find('\0'));
    facts.processName = processName(*comm, *facts.executable, argv0);
  }
}

// The /proc folder of a process of this user; nullopt for another user's, or one that has gone.
std::optional<std::string> ownProcessFolder(std::int32_t pid, const std::string& procRoot, uid_t user) {
  if (pid <= 0) return std::nullopt;
  std::string folder = procRoot + "/" + std::to_string(pid);
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || info.st_uid != user) return std::nullopt;
  return folder;
}

// A process of this user as /proc shows it. Its names are read when it is an application by
// itself (an app id, and no sandbox's launcher), or always with allNames.
std::optional<ProcFacts> readFacts(std::int32_t pid, const std::string& procRoot, uid_t user,
                                   const CgroupMembership* cgroups, bool allNames) {
  const auto folder = ownProcessFolder(pid, procRoot, user);
  if (!folder) return std::nullopt;
  ProcFacts facts;
  facts.appId = appIdForPid(pid, procRoot, cgroups);
  if (facts.appId.empty() && !allNames) return facts;
  facts.launcher = isNamespaceLauncher(*folder);
  if (!facts.launcher || allNames) readNames(*folder, facts);
  return facts;
}

// One process asked for by pid: of an audio client, whose claim is its app id and which counts
// even as a sandbox's launcher, only its names are read.
std::optional<ProcFacts> readFactsOf(std::int32_t pid, const std::string& procRoot, uid_t user, bool hasClient) {
  if (!hasClient) return readFacts(pid, procRoot, user, nullptr, true);
  const auto folder = ownProcessFolder(pid, procRoot, user);
  if (!folder) return std::nullopt;
  ProcFacts facts;
  readNames(*folder, facts);
  return facts;
}

ProcSurvey surveyProc(const std::string& procRoot, uid_t user, bool walksCgroups) {
  ProcSurvey survey;
  if (DIR* dir = ::opendir(procRoot.c_str())) {
    while (const dirent* item = ::readdir(dir)) {
      if (const auto pid = pidOfText(item->d_name)) survey.pids.push_back(*pid);
    }
    ::closedir(dir);
  }
  std::sort(survey.pids.begin(), survey.pids.end());
  // Where every process sits, read at once rather than process by process.
  if (walksCgroups) survey.cgroups = readCgroupMembership();
  survey.facts.resize(survey.pids.size());
  inWorkers(survey.pids.size(), [&](std::size_t first, std::size_t step) {
    for (std::size_t i = first; i < survey.pids.size(); i += step)
      survey.facts[i] = readFacts(survey.pids[i], procRoot, user, walksCgroups ? &survey.cgroups : nullptr, false);
  });
  return survey;
}

// The survey that surveyProcAhead started, taken by the first listing of the real /proc.
std::future<ProcSurvey>& surveyAhead() {
  static std::future<ProcSurvey> survey;
  return survey;
}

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

std::optional<DesktopEntry> parseDesktopEntry(std::string_view text, const std::vector<std::string>& nameLocales) {
  bool inMainGroup = false;
  bool seenMainGroup = false;
  std::optional<std::string> name;
  // The best localized Name so far: its place in nameLocales.
  std::optional<std::string> localizedName;
  std::size_t localizedRank = nameLocales.size();
  DesktopEntry entry;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const auto line = trimBlanks(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      if (seenMainGroup && inMainGroup) break;  // keys of later groups (actions) do not count
      inMainGroup = line == "[Desktop Entry]";
      seenMainGroup = seenMainGroup || inMainGroup;
      continue;
    }
    if (!inMainGroup) continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const auto key = trimBlanks(line.substr(0, equals));
    const auto value = trimBlanks(line.substr(equals + 1));
    if (key == "Name") {
      name = unescapeValue(value);
    } else if (key.size() > 6 && key.substr(0, 5) == "Name[" && key.back() == ']') {
      const auto locale = key.substr(5, key.size() - 6);
      const auto rank =
          static_cast<std::size_t>(std::find(nameLocales.begin(), nameLocales.end(), locale) - nameLocales.begin());
      if (rank < localizedRank) {
        localizedRank = rank;
        localizedName = unescapeValue(value);
      }
    } else if (key == "NoDisplay")
      entry.noDisplay = value == "true";
    else if (key == "Hidden")
      entry.hidden = value == "true";
  }
  if (!name) return std::nullopt;
  entry.name = std::move(localizedName ? *localizedName : *name);
  return entry;
}

std::vector<std::string> nameLocales(const char* lcAll, const char* lcMessages, const char* lang) {
  const char* chosen = nullptr;
  for (const char* value : {lcAll, lcMessages, lang})
    if (value != nullptr && *value != '\0') {
      chosen = value;
      break;
    }
  if (chosen == nullptr) return {};
  const std::string_view locale = chosen;
  if (locale == "C" || locale == "POSIX" || locale.substr(0, 2) == "C.") return {};
  const auto at = locale.find('@');
  const std::string_view modifier = at == std::string_view::npos ? "" : locale.substr(at + 1);
  const std::string_view base = locale.substr(0, std::min(at, locale.find('.')));
  const auto underscore = base.find('_');
  const std::string_view language = base.substr(0, underscore);
  const std::string_view country = underscore == std::string_view::npos ? "" : base.substr(underscore + 1);
  if (language.empty()) return {};
  std::vector<std::string> locales;
  const auto add = [&](std::string_view country, std::string_view modifier) {
    std::string name(language);
    if (!country.empty()) name.append("_").append(country);
    if (!modifier.empty()) name.append("@").append(modifier);
    if (std::find(locales.begin(), locales.end(), name) == locales.end()) locales.push_back(std::move(name));
  };
  add(country, modifier);
  add(country, "");
  add("", modifier);
  add("", "");
  return locales;
}

std::vector<std::string> desktopApplicationFolders(const char* xdgDataHome, const char* xdgDataDirs, const char* home) {
  std::vector<std::string> folders;
  const auto add = [&folders](std::string_view dataFolder) {
    if (dataFolder.empty() || dataFolder[0] != '/') return;
    while (dataFolder.size() > 1 && dataFolder.back() == '/') dataFolder.remove_suffix(1);
    folders.push_back(std::string(dataFolder) + "/applications");
  };
  if (xdgDataHome != nullptr && *xdgDataHome != '\0')
    add(xdgDataHome);
  else if (home != nullptr && *home != '\0')
    add(std::string(home) + "/.local/share");
  const std::string_view dirs =
      xdgDataDirs != nullptr && *xdgDataDirs != '\0' ? xdgDataDirs : "/usr/local/share:/usr/share";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    auto end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    add(dirs.substr(start, end - start));
    start = end + 1;
  }
  return folders;
}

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

void surveyProcAhead() {
  StopSignalsBlocked blocked;
  surveyAhead() = std::async(std::launch::async, [] { return surveyProc("/proc", ::getuid(), true); });
}

std::vector<RunningApplication> ProcWorkspace::runningApplications() {
  const bool ahead = walksCgroups_ && surveyAhead().valid();
  ProcSurvey survey = ahead ? surveyAhead().get() : surveyProc(procRoot_, user_, walksCgroups_);
  const ClientTable clients = audioClients_ ? audioClients_() : ClientTable();
  std::vector<std::optional<RunningApplication>> described(survey.pids.size());
  inWorkers(survey.pids.size(), [&](std::size_t first, std::size_t step) {
    EntryCache entries;
    const ProcSource source{procRoot_, applicationFolders_, nameLocales_, user_, entries, clients};
    for (std::size_t i = first; i < survey.pids.size(); i += step)
      described[i] =
          source.describe(survey.pids[i], std::move(survey.facts[i]), source.ownViewClient(survey.pids[i]), false);
  });
  std::vector<RunningApplication> apps;
  for (auto& app : described)
    if (app) apps.push_back(std::move(*app));
  // The processes only the sound system knows: pids in its view alone, and processes that
  // have left /proc while their clients remain.
  EntryCache entries;
  const ProcSource source{procRoot_, applicationFolders_, nameLocales_, user_, entries, clients};
  for (const auto& [pid, client] : clients) {
    if (client.inOwnView && std::binary_search(survey.pids.begin(), survey.pids.end(), pid)) continue;
    if (auto app = source.fromClients(pid, client)) apps.push_back(std::move(*app));
  }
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
