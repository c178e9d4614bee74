#include "platform/linux/client_identity.h"

#include <unistd.h>

#include <charconv>
#include <climits>

#include "platform/linux/process_identity.h"
#include "platform/linux/process_tree.h"
#include "platform/linux/small_files.h"

namespace {

std::optional<std::int32_t> usable(std::optional<std::int64_t> pid) {
  if (!pid || *pid <= 0 || *pid > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(*pid);
}

}  // namespace

std::optional<std::int64_t> pidNumber(std::string_view text) {
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

OwnSandbox readOwnSandbox(const std::string& rootFolder) {
  const auto info = readSmallFile(rootFolder + (rootFolder.ends_with('/') ? "" : "/") + ".flatpak-info");
  return OwnSandbox{info ? flatpakAppIdFromInfo(*info) : std::string()};
}

ClientPid clientPid(const ClientReport& report, const OwnSandbox& own) {
  const auto kernel = usable(report.kernelPid);
  const auto claim = usable(report.claimedPid);
  if (!report.sandboxAppId.empty()) {
    if (own.sandboxed() && report.sandboxAppId == own.appId && claim) return {PidView::ownSandbox, *claim};
    if (!report.viaPulseServer && kernel) return {PidView::server, *kernel};
    return {};
  }
  if (report.viaPulseServer) {
    if (claim && claim != kernel) return {PidView::server, *claim};
    return {};
  }
  if (kernel) return {PidView::server, *kernel};
  if (claim) return {PidView::server, *claim};
  return {};
}

std::optional<ClientProcess> clientProcessOf(const ClientReport& report, const OwnSandbox& own,
                                             const std::string& procRoot) {
  const ClientPid chosen = clientPid(report, own);
  if (chosen.view == PidView::none) return std::nullopt;
  if (chosen.view == PidView::server && own.sandboxed()) {
    if (isSoundSystemExecutable(report.binary)) return std::nullopt;
    return ClientProcess{chosen.pid, false};
  }
  // /proc shows this pid: the kernel vouches for its own pids, a claim must name a live
  // process of this user.
  const bool claimed = chosen.view == PidView::ownSandbox || chosen.pid != usable(report.kernelPid);
  if (runsSoundSystem(chosen.pid, procRoot)) return std::nullopt;
  const auto process = processOfDeclaredPid(chosen.pid, claimed, procRoot);
  if (!process) return std::nullopt;
  return ClientProcess{*process, true};
}
