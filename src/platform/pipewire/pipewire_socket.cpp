/*
 * Judges from the environment and folder listings whether connecting is worth a try. The overload
 * without arguments passes getenv and a directory scan to the one that takes both as functions.
 */
#include "platform/pipewire/pipewire_socket.h"

#include <dirent.h>

#include <cstdlib>
#include <string_view>

std::vector<std::string> pipewireSocketFolders(const EnvironmentLookup& env) {
  std::vector<std::string> folders;
  // Every folder that is set is searched, not just the first; unset and empty ones are skipped.
  for (const char* name : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR", "USERPROFILE"})
    if (const auto folder = env(name); folder && !folder->empty()) folders.emplace_back(*folder);
  folders.emplace_back("/run/pipewire");
  return folders;
}

bool pipewireSocketMayExist(const EnvironmentLookup& env,
                            const std::function<bool(const std::string& folder)>& folderHasSocket) {
  // A named remote may lie outside these folders, so it is left to the connection attempt.
  if (const auto remote = env("PIPEWIRE_REMOTE"); remote && !remote->empty()) return true;
  for (const std::string& folder : pipewireSocketFolders(env))
    if (folderHasSocket(folder)) return true;
  return false;
}

bool pipewireSocketMayExist() {
  const auto env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  };
  const auto folderHasSocket = [](const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    // A folder that cannot be opened counts as holding no socket.
    if (!dir) return false;
    bool found = false;
    while (const dirent* item = ::readdir(dir))
      if (std::string_view(item->d_name).starts_with("pipewire-0")) found = true;
    ::closedir(dir);
    return found;
  };
  return pipewireSocketMayExist(env, folderHasSocket);
}
