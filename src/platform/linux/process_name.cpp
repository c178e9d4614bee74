/*
 * Chooses a program's name from strings the caller has already read: processName restores a name
 * the kernel cut short, and displayName prefers better sources over the process name it is given.
 */
#include "platform/linux/process_name.h"

namespace {

std::string_view fileName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string processName(std::string_view comm, std::string_view executablePath, std::string_view argv0) {
  if (comm.size() < kKernelProcessNameBytes) return std::string(comm);
  // The candidate must be longer than comm and begin with it: "gnome-terminal-" fills all 15
  // bytes, and "/usr/libexec/gnome-terminal-server" completes it to gnome-terminal-server.
  for (const std::string_view candidate : {fileName(executablePath), fileName(argv0)})
    if (candidate.size() > comm.size() && candidate.starts_with(comm)) return std::string(candidate);
  return std::string(comm);
}

std::string displayName(const std::optional<std::string>& desktopEntryName, std::string_view audioClientName,
                        std::string_view processName, std::string_view executablePath) {
  if (desktopEntryName && !desktopEntryName->empty()) return *desktopEntryName;
  if (!audioClientName.empty() && audioClientName != fileName(executablePath)) return std::string(audioClientName);
  return std::string(processName);
}
