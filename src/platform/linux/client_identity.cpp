/*
 * Works out which process a sound server's client belongs to, from the pids reported for it and
 * the sandbox it runs in. clientPid() chooses the pid to go by and says in whose view it counts;
 * clientProcessOf() then turns that into a process, through /proc where /proc can show it.
 * isApplicationClient() answers a separate question from the same report: whether the client is an
 * application or part of the sound system.
 */
#include "platform/linux/client_identity.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <climits>

#include "platform/linux/process_identity.h"
#include "platform/linux/process_tree.h"
#include "platform/linux/small_files.h"

namespace {

// Zero, negative and too large pids become absent, so the comparisons below see only plausible
// pids. Two absent pids compare equal.
std::optional<std::int32_t> usable(std::optional<std::int64_t> pid) {
  if (!pid || *pid <= 0 || *pid > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(*pid);
}

}  // namespace

std::optional<std::int64_t> pidNumber(std::string_view text) {
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The whole text must be the number: "12" gives 12, while "", "12a" and "self" give nothing. A
  // minus sign is accepted, so callers check the range.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

std::vector<std::int64_t> nspidsOfStatus(std::string_view status) {
  std::vector<std::int64_t> pids;
  const auto at = status.find("\nNSpid:");
  if (at == std::string_view::npos) return pids;
  // 7 is the length of the text searched for, its line feed included.
  std::string_view line = status.substr(at + 7);
  line = line.substr(0, line.find('\n'));
  while (!line.empty()) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const auto end = line.find_first_of(" \t");
    const auto pid = pidNumber(line.substr(0, end));
    // One unreadable entry voids the whole list, since the last position carries the meaning.
    if (!pid) return {};
    pids.push_back(*pid);
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  // Outermost namespace first: "NSpid:\t4242\t7" gives 4242 and 7, the process being 7 to itself.
  return pids;
}

std::optional<std::int32_t> processOfSandboxPid(std::int32_t innerPid, std::string_view appId,
                                                const std::string& procRoot) {
  std::optional<std::int32_t> found;
  DIR* dir = ::opendir(procRoot.c_str());
  if (!dir) return std::nullopt;
  while (const dirent* item = ::readdir(dir)) {
    const auto pid = pidNumber(item->d_name);
    if (!pid || *pid > INT32_MAX) continue;
    const std::string folder = procRoot + "/" + item->d_name;
    // The process may have ended since the folder was listed; it is then passed over.
    const auto status = readSmallFile(folder + "/status");
    if (!status) continue;
    const auto nspids = nspidsOfStatus(*status);
    // A single entry means no inner pid namespace. For innerPid 7, a process listed as 4242 and 7
    // matches and 4242 is the answer.
    if (nspids.size() < 2 || nspids.back() != innerPid) continue;
    // Read through the process's own root, so it is the file its sandbox sees.
    const auto info = readSmallFile(folder + "/root/.flatpak-info");
    if (!info || flatpakAppIdFromInfo(*info) != appId) continue;
    if (found) {
      found.reset();  // several sandboxes of that app: none of them is told
      break;
    }
    found = static_cast<std::int32_t>(*pid);
  }
  ::closedir(dir);
  return found;
}

OwnSandbox readOwnSandbox(const std::string& rootFolder) {
  const auto info = readSmallFile(rootFolder + (rootFolder.ends_with('/') ? "" : "/") + ".flatpak-info");
  return OwnSandbox{info ? flatpakAppIdFromInfo(*info) : std::string()};
}

const OwnSandbox& ownSandbox() {
  // Read once, at the first call, and kept for the life of the program.
  static const OwnSandbox own = readOwnSandbox();
  return own;
}

ClientPid clientPid(const ClientReport& report, const OwnSandbox& own) {
  const auto kernel = usable(report.kernelPid);
  const auto claim = usable(report.claimedPid);
  if (!report.sandboxAppId.empty()) {
    // A client in a sandbox of our own app: its claim is taken as a pid we can look up ourselves.
    if (own.sandboxed() && report.sandboxAppId == own.appId && claim) return {PidView::ownSandbox, *claim};
    if (!report.viaPulseServer && kernel) return {PidView::server, *kernel};
    if (report.viaPulseServer && claim) return {PidView::otherSandbox, *claim};
    return {};
  }
  if (report.viaPulseServer) {
    // A claim equal to the kernel's pid names the relaying server and not the client: with kernel
    // 900, a claim of 900 gives nothing and 1200 gives 1200.
    if (claim && claim != kernel) return {PidView::server, *claim};
    return {};
  }
  if (kernel) return {PidView::server, *kernel};
  if (claim) return {PidView::server, *claim};
  return {};
}

bool isApplicationClient(const ClientReport& report, const OwnSandbox& own, const std::string& procRoot) {
  // Tested for presence before it is compared below, as two absent pids would count as equal.
  const auto kernel = usable(report.kernelPid);
  // Relayed by the PulseAudio-protocol server: an application's, unless it names that server.
  if (report.viaPulseServer) return !(kernel && usable(report.claimedPid) == kernel);
  if (!kernel) return true;
  // Inside a sandbox the server's pids are out of /proc's sight.
  if (own.sandboxed()) return !isSoundSystemExecutable(report.binary);
  return !runsSoundSystem(*kernel, procRoot);
}

std::optional<ClientProcess> clientProcessOf(const ClientReport& report, const OwnSandbox& own,
                                             const std::string& procRoot) {
  const ClientPid chosen = clientPid(report, own);
  if (chosen.view == PidView::none) return std::nullopt;
  if (chosen.view == PidView::otherSandbox) {
    // From inside a sandbox, another sandbox's pids are out of sight.
    if (own.sandboxed()) return std::nullopt;
    // The claim counts only inside the client's sandbox, so it is translated to the pid /proc
    // shows here.
    const auto outside = processOfSandboxPid(chosen.pid, report.sandboxAppId, procRoot);
    if (!outside) return std::nullopt;
    const auto process = processOfDeclaredPid(*outside, false, procRoot);
    if (!process) return std::nullopt;
    return ClientProcess{*process, true};
  }
  if (chosen.view == PidView::server && own.sandboxed()) {
    if (isSoundSystemExecutable(report.binary)) return std::nullopt;
    // The false marks a pid that was not looked up, because /proc here cannot show it.
    return ClientProcess{chosen.pid, false};
  }
  // /proc shows this pid: the kernel vouches for its own pids, a claim must name a live
  // process of this user.
  const bool claimed = chosen.view == PidView::ownSandbox || chosen.pid != usable(report.kernelPid);
  if (runsSoundSystem(chosen.pid, procRoot)) return std::nullopt;
  // With kernel pid 1200 chosen, claimed is false; with no kernel pid and a claim of 1300, it is
  // true and the stricter check applies.
  const auto process = processOfDeclaredPid(chosen.pid, claimed, procRoot);
  if (!process) return std::nullopt;
  return ClientProcess{*process, true};
}
