/*
 * Judges whether a pid, or a pid with its start time, still stands for a live process. The owner
 * comes from the /proc folder of the pid, the state and start time from its stat file. An identity
 * is checked by building its text afresh and comparing.
 */
#include "platform/linux/pid_claim.h"

#include <sys/stat.h>

#include <charconv>
#include <climits>

#include "platform/linux/process_tree.h"
#include "platform/linux/small_files.h"

std::optional<std::int32_t> believedClaim(std::int64_t claimedPid, std::optional<uid_t> ownerOfClaimed,
                                          uid_t programUser) {
  // Checked before the cast, which would turn a number beyond 32 bits into some other pid.
  if (claimedPid <= 0 || claimedPid > INT32_MAX) return std::nullopt;
  if (!ownerOfClaimed || *ownerOfClaimed != programUser) return std::nullopt;
  return static_cast<std::int32_t>(claimedPid);
}

std::optional<uid_t> procProcessOwner(std::int32_t pid, const std::string& procRoot) {
  const std::string folder = procRoot + "/" + std::to_string(pid);
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return std::nullopt;
  const std::optional<std::string> stat = readSmallFile(folder + "/stat");
  const auto fields = stat ? parseProcStat(*stat) : std::nullopt;
  // A zombie keeps its /proc folder, so finding the folder does not prove that the process runs.
  if (!fields || fields->state == 'Z') return std::nullopt;
  return info.st_uid;
}

std::optional<std::uint64_t> procStartTime(std::int32_t pid, const std::string& procRoot) {
  const std::optional<std::string> stat = readSmallFile(procRoot + "/" + std::to_string(pid) + "/stat");
  const auto fields = stat ? parseProcStat(*stat) : std::nullopt;
  if (!fields) return std::nullopt;
  return fields->startTime;
}

std::string processIdentityText(std::int32_t pid, const std::string& procRoot) {
  return std::to_string(pid) + ":" + std::to_string(procStartTime(pid, procRoot).value_or(0));
}

bool processIdentityAlive(std::string_view identity, const std::string& procRoot) {
  const auto colon = identity.find(':');
  if (colon == std::string_view::npos) return false;
  std::int32_t pid = 0;
  const auto [end, error] = std::from_chars(identity.data(), identity.data() + colon, pid);
  if (error != std::errc() || end != identity.data() + colon || pid <= 0) return false;
  // Needed besides the comparison: a vanished process gets start time 0, so a text such as 1234:0
  // would match itself.
  if (!procProcessOwner(pid, procRoot)) return false;
  return processIdentityText(pid, procRoot) == identity;
}
