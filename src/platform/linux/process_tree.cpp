/*
 * Finds the process that stands for an application, from files under procRoot.
 * processOfDeclaredPid reads the pid's record, weighs a claimed pid against the record's owner,
 * then gives applicationRoot a lookup that reads further ancestors as the climb reaches them. A
 * record joins three sources: the folder's owner, the text of stat and the exe link. Nothing is
 * kept between calls.
 */
#include "platform/linux/process_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "platform/linux/pid_claim.h"
#include "platform/linux/small_files.h"

namespace {

// Deeper than any real tree; a lookup that loops (a faulty table) cannot hang the walk.
constexpr int kMaxDepth = 64;

template <typename Number>
bool parseNumber(std::string_view text, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it can't use and still reports success, so end is
  // compared too: "12x" would otherwise pass as 12.
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::int32_t applicationRoot(std::int32_t pid, const ProcessLookup& lookup) {
  auto current = lookup(pid);
  if (!current || current->executable.empty()) return pid;
  const std::string executable = current->executable;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    // pid 1 is init (or a container's first process): the root of everything, no application.
    if (current->parentPid <= 1 || current->parentPid == current->pid) break;
    const auto parent = lookup(current->parentPid);
    // Equal start times still count as parent and child, since both may start within one clock
    // tick. Example: 300 and its parent 200 run one program, and 200's parent 100 is a shell; the
    // walk moves to 200 and stops.
    if (!parent || parent->executable != executable || parent->startTime > current->startTime) break;
    current = parent;
  }
  return current->pid;
}

std::optional<StatFields> parseProcStat(std::string_view stat) {
  // The last closing parenthesis ends the name: in "7 (a) b) S 1" the name is "a) b" and the
  // fields go on at S.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos || stat.find('(') > close) return std::nullopt;
  // After the name: state (field 3), parent pid (4), ..., start time (22).
  std::string_view rest = stat.substr(close + 1);
  StatFields fields;
  bool haveParent = false, haveStart = false;
  for (int field = 3; field <= 22; ++field) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    const auto end = std::min(rest.find_first_of(" \n"), rest.size());
    const std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end);
    if (field == 3 && !token.empty()) fields.state = token[0];
    if (field == 4) haveParent = parseNumber(token, fields.parentPid);
    if (field == 22) haveStart = parseNumber(token, fields.startTime);
  }
  if (!haveParent || !haveStart) return std::nullopt;
  return fields;
}

std::optional<ProcessRecord> readProcessRecord(std::int32_t pid, const std::string& procRoot) {
  if (pid <= 0) return std::nullopt;
  const std::string folder = procRoot + "/" + std::to_string(pid);
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return std::nullopt;
  const auto stat = readSmallFile(folder + "/stat");
  if (!stat) return std::nullopt;
  const auto fields = parseProcStat(*stat);
  if (!fields) return std::nullopt;
  ProcessRecord record{pid, fields->parentPid, "", fields->startTime, info.st_uid};
  // Another user's executable cannot be read; it then matches no one's.
  if (auto executable = readProcessExecutable(folder)) record.executable = std::move(*executable);
  return record;
}

std::optional<std::int32_t> processOfDeclaredPid(std::int32_t pid, bool claimed, const std::string& procRoot) {
  const auto record = readProcessRecord(pid, procRoot);
  if (claimed && !believedClaim(pid, record ? std::optional<uid_t>(record->owner) : std::nullopt, ::getuid()))
    return std::nullopt;
  // The record already read serves the first step, so the walk starts from the one whose owner was
  // checked. An unclaimed pid without a record comes back as itself.
  return applicationRoot(pid, [&](std::int32_t p) { return p == pid ? record : readProcessRecord(p, procRoot); });
}
