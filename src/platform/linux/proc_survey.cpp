#include "platform/linux/proc_survey.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "platform/linux/client_identity.h"
#include "platform/linux/process_identity.h"
#include "platform/linux/process_name.h"
#include "platform/linux/small_files.h"

namespace {

// Pid 1 of its own pid namespace, by the last pid of its NSpid line.
bool isNamespaceLauncher(const std::string& procFolder) {
  const auto status = readSmallFile(procFolder + "/status");
  if (!status) return false;
  const auto nspids = nspidsOfStatus(*status);
  return !nspids.empty() && nspids.back() == 1;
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

// The survey that surveyProcAhead started, taken by the first listing of the real /proc.
std::future<ProcSurvey>& surveyAhead() {
  static std::future<ProcSurvey> survey;
  return survey;
}

}  // namespace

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
  // Where every process sits, read at once rather than process by process.
  if (walksCgroups) survey.cgroups = readCgroupMembership();
  // In a desktop session only the session's application units hold processes with app ids:
  // the rest of a busy machine (services, containers) is not read at all.
  if (auto scoped = applicationPids(survey.cgroups))
    survey.pids = std::move(*scoped);
  else if (DIR* dir = ::opendir(procRoot.c_str())) {
    while (const dirent* item = ::readdir(dir)) {
      if (const auto pid = pidOfText(item->d_name)) survey.pids.push_back(*pid);
    }
    ::closedir(dir);
    std::sort(survey.pids.begin(), survey.pids.end());
  }
  survey.facts.resize(survey.pids.size());
  inWorkers(survey.pids.size(), [&](std::size_t first, std::size_t step) {
    for (std::size_t i = first; i < survey.pids.size(); i += step)
      survey.facts[i] = readFacts(survey.pids[i], procRoot, user, walksCgroups ? &survey.cgroups : nullptr, false);
  });
  return survey;
}

std::optional<ProcSurvey> takeSurveyAhead() {
  if (!surveyAhead().valid()) return std::nullopt;
  return surveyAhead().get();
}

void surveyProcAhead() {
  StopSignalsBlocked blocked;
  surveyAhead() = std::async(std::launch::async, [] { return surveyProc("/proc", ::getuid(), true); });
}
