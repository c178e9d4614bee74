/*
 * Turns systemd unit names, cgroup paths and a Flatpak info file into app ids, and finds out where
 * processes sit in the cgroup hierarchies. The text rules build on one another: a cgroup file
 * yields paths, a path yields its innermost unit, and the unit's name yields the id. The app id of
 * a pid comes from the sandbox's info file first, then from a membership read beforehand, and last
 * from the process's own cgroup file. This system's membership comes from a walk over the mounted
 * hierarchies, which is kept for a moment in one mutex-guarded object that the whole process
 * shares.
 */
#include "platform/linux/process_identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "base/thread_annotations.h"
#include "platform/linux/small_files.h"

namespace {

// The parts are views into text, so text must outlive them. Empty parts are kept and there is at
// least one part: "a--b" at '-' gives "a", "" and "b", and empty text gives a single "".
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Takes the parts from first up to but not including end; a range that holds none gives "".
std::string join(const std::vector<std::string_view>& parts, std::size_t first, std::size_t end) {
  std::string joined;
  for (std::size_t i = first; i < end; ++i) {
    if (i > first) joined += '-';
    joined += parts[i];
  }
  return joined;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Needs a character that isHex accepts. Setting bit 0x20 folds capitals to small letters: 'F'
// (0x46) becomes 'f' (0x66), hence 15.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// 8-4-4-4-12 hexadecimal digits.
bool isUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !isHex(text[i])) return false;
  }
  return true;
}

enum class UnitKind { none, scope, service, slice };

UnitKind unitKind(std::string_view name) {
  if (name.ends_with(".scope")) return UnitKind::scope;
  if (name.ends_with(".service")) return UnitKind::service;
  if (name.ends_with(".slice")) return UnitKind::slice;
  return UnitKind::none;
}

// Cuts at the last dot only, so "app-org.foo.Bar.service" keeps the dots of its id:
// "app-org.foo.Bar".
std::string_view withoutSuffix(std::string_view name) { return name.substr(0, name.rfind('.')); }

// snap.<snap>.<app>-<uuid>.scope (snapd joins the UUID with a hyphen; a dot is taken too) or
// snap.<snap>.<app>.service. Hooks are not applications.
std::string snapAppId(std::string_view unit, UnitKind kind) {
  std::string_view rest = withoutSuffix(unit).substr(5);
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view snap = rest.substr(0, dot);
  std::string_view app = rest.substr(dot + 1);
  // The UUID's 36 characters and the joint before it make 37, and more than 37 leaves a name in
  // front. "firefox-<uuid>" has 44 characters and is cut to the 7 of "firefox". A scope without a
  // UUID at its end keeps its whole name.
  if (kind == UnitKind::scope && app.size() > 37 && isUuid(app.substr(app.size() - 36))) {
    const char joint = app[app.size() - 37];
    if (joint == '-' || joint == '.') app = app.substr(0, app.size() - 37);
  }
  // After the UUID is gone, a dot still in the name means a form that is not read here, so no id
  // is given.
  if (app.empty() || app == "hook" || app.substr(0, 5) == "hook." || app.find('.') != std::string_view::npos) return {};
  return std::string(snap) + "_" + std::string(app);
}

// app[-<launcher>]-<appid>-<random>.scope, app[-<launcher>]-<appid>[@<random>].service,
// app[-<launcher>]-<appid>.slice. A "-" inside the app id is escaped (\x2d), so the raw
// dashes separate launcher, app id and random part. Units that older launchers named
// app-<launcher>-<appid>-<random>.service, and names that left dashes of the app id
// unescaped, are read with the launcher first and the random part last.
std::string desktopAppId(std::string_view unit, UnitKind kind) {
  std::string_view body = withoutSuffix(unit).substr(4);
  bool templated = false;
  // What follows '@' is the random part. Once it is cut, the last dash part belongs to the app id,
  // which templated records for the choice below.
  if (kind == UnitKind::service) {
    const auto at = body.find('@');
    if (at != std::string_view::npos) {
      body = body.substr(0, at);
      templated = true;
    }
  }
  const auto parts = split(body, '-');
  const std::size_t n = parts.size();
  std::string escaped;
  if (n == 1)
    escaped = std::string(parts[0]);
  else if (kind == UnitKind::scope)
    escaped = n == 2 ? std::string(parts[0]) : join(parts, 1, n - 1);
  else if (templated || n == 2)
    escaped = join(parts, 1, n);
  else
    escaped = join(parts, 1, n - 1);
  // Escapes are undone only after the split, or a "\x2d" inside the id would have counted as a
  // separator.
  std::string appId = unescapeUnitName(escaped);
  // An escape such as "\x2f" can bring in a slash, which has no place in an id that stands for a
  // desktop entry.
  if (appId.find('/') != std::string::npos) return {};
  return appId;
}

// The app id of one unit name, or "" when it is not an application's unit.
std::string appIdOfUnit(std::string_view unit, UnitKind kind) {
  if (unit.substr(0, 5) == "snap." && kind != UnitKind::slice) return snapAppId(unit, kind);
  if (unit.substr(0, 4) == "app-") return desktopAppId(unit, kind);
  return {};
}

}  // namespace

std::string unescapeUnitName(std::string_view name) {
  std::string text;
  text.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    // The bound makes sure that both digits exist. "\x2d" gives 2 * 16 + 13 = 45, which is '-'; an
    // incomplete or malformed escape is copied as it stands.
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' && isHex(name[i + 2]) && isHex(name[i + 3])) {
      text += static_cast<char>(hexValue(name[i + 2]) * 16 + hexValue(name[i + 3]));
      i += 3;
    } else {
      text += name[i];
    }
  }
  return text;
}

std::string flatpakAppIdFromInfo(std::string_view flatpakInfo) {
  bool inApplication = false;
  for (const auto rawLine : split(flatpakInfo, '\n')) {
    const auto line = trimBlanks(rawLine);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      inApplication = line == "[Application]";
      continue;
    }
    // Keys of other groups are passed over, so a "name" under another heading is not taken for the
    // application's.
    if (!inApplication) continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (trimBlanks(line.substr(0, equals)) == "name") return std::string(trimBlanks(line.substr(equals + 1)));
  }
  return {};
}

std::string appIdFromCgroupPath(std::string_view cgroupPath) {
  const auto components = split(cgroupPath, '/');
  // Goes from the innermost component outwards. In
  // "/user.slice/app.slice/app-gnome-foo-12.scope/sub", "sub" is no unit and is skipped, then the
  // scope gives foo.
  for (auto it = components.rbegin(); it != components.rend(); ++it) {
    const auto kind = unitKind(*it);
    if (kind == UnitKind::none) continue;  // a sub-group that a unit made for itself
    std::string appId = appIdOfUnit(*it, kind);
    // A scope or service settles the answer even with "", so a process in a unit of its own does
    // not inherit the id of a slice around it. A slice without an id lets the search go on
    // outwards.
    if (!appId.empty() || kind != UnitKind::slice) return appId;
  }
  return {};
}

namespace {

// The unified hierarchy's path ("0::") and the systemd one of a hybrid layout
// ("N:name=systemd:") of a /proc/PID/cgroup file.
struct CgroupFilePaths {
  // Both are views into the text passed to cgroupFilePaths, and stay empty when their line is
  // absent.
  std::string_view unified, systemd;
};
CgroupFilePaths cgroupFilePaths(std::string_view procCgroup) {
  CgroupFilePaths paths;
  for (const auto line : split(procCgroup, '\n')) {
    // hierarchy-ID:controller-list:path; the path may itself hold colons.
    const auto first = line.find(':');
    if (first == std::string_view::npos) continue;
    const auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const auto id = line.substr(0, first);
    const auto controllers = line.substr(first + 1, second - first - 1);
    const auto path = line.substr(second + 1);
    // "0::/a" has an empty controller list between its two colons, and its path is "/a".
    if (id == "0" && controllers.empty()) paths.unified = path;
    for (const auto controller : split(controllers, ','))
      if (controller == "name=systemd") paths.systemd = path;
  }
  return paths;
}

}  // namespace

std::string appIdFromCgroupFile(std::string_view procCgroup) {
  const CgroupFilePaths paths = cgroupFilePaths(procCgroup);
  std::string appId = appIdFromCgroupPath(paths.unified);
  // The systemd path is tried whenever the unified one gives no id, not only when it is absent.
  if (appId.empty()) appId = appIdFromCgroupPath(paths.systemd);
  return appId;
}

bool isSoundSystemExecutable(std::string_view name) {
  return name == "pipewire" || name == "wireplumber" || name == "pipewire-pulse" || name == "pipewire-media-session" ||
         name == "pulseaudio";
}

bool runsSoundSystem(std::int32_t pid, const std::string& procRoot) {
  if (pid <= 0) return false;
  const std::string folder = procRoot + "/" + std::to_string(pid);
  if (const auto path = readProcessExecutable(folder)) {
    // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole string is compared.
    const std::string_view executable = *path;
    return isSoundSystemExecutable(executable.substr(executable.rfind('/') + 1));
  }
  // Another user's process: its name is still readable.
  auto comm = readSmallFile(folder + "/comm");
  if (!comm) return false;
  while (!comm->empty() && comm->back() == '\n') comm->pop_back();
  return isSoundSystemExecutable(*comm);
}

CgroupMounts cgroupMountsFromMountinfo(std::string_view mountinfo) {
  CgroupMounts mounts;
  for (const auto line : split(mountinfo, '\n')) {
    // id parent major:minor root mount-point options [optional fields] - type source super-options
    const auto separator = line.find(" - ");
    if (separator == std::string_view::npos) continue;
    const auto fields = split(line.substr(0, separator), ' ');
    const auto tail = split(line.substr(separator + 3), ' ');
    if (fields.size() < 5 || tail.size() < 3) continue;
    // The first cgroup2 mount listed wins; later mounts of it are passed over.
    if (tail[0] == "cgroup2" && mounts.unified.empty()) {
      mounts.unified = fields[4];
      mounts.unifiedRoot = fields[3];
    } else if (tail[0] == "cgroup" && mounts.systemd.empty()) {
      // Other cgroup v1 hierarchies lack this option and leave systemd empty, so the search goes
      // on to later lines.
      for (const auto option : split(tail[2], ','))
        if (option == "name=systemd") {
          mounts.systemd = fields[4];
          mounts.systemdRoot = fields[3];
        }
    }
  }
  return mounts;
}

namespace {

// Every cgroup below folder (shown as path) with its member processes; with applicationsOnly
// only the members of those that name an app id (a busy machine's services and containers
// hold thousands of processes that could have none).
void walkCgroups(const std::string& folder, const std::string& path,
                 std::unordered_map<std::int32_t, std::string>& members, bool applicationsOnly, int depth) {
  // Bounds the recursion; the top folder is depth 0.
  if (depth > 64) return;
  if (!applicationsOnly || !appIdFromCgroupPath(path).empty()) {
    if (const auto procs = readSmallFile(folder + "/cgroup.procs")) {
      // emplace keeps the path found first if a pid turns up again in another cgroup during the
      // walk.
      for (const auto line : split(*procs, '\n'))
        if (const auto pid = pidOfText(line)) members.emplace(*pid, path);
    }
  }
  // A folder that cannot be opened, such as a cgroup that has just gone, ends this branch alone;
  // members already noted stay.
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  // The names are gathered first so that the folder is closed before the recursion, which would
  // otherwise hold one open per level.
  std::vector<std::string> children;
  while (const dirent* item = ::readdir(dir)) {
    if (item->d_type != DT_DIR || item->d_name[0] == '.') continue;
    children.emplace_back(item->d_name);
  }
  ::closedir(dir);
  for (const auto& child : children)
    walkCgroups(folder + "/" + child, (path == "/" ? "" : path) + "/" + child, members, applicationsOnly, depth + 1);
}

}  // namespace

// Paths start from the cgroup that the mount shows, not from the mount point, so that they read
// like those in a process's cgroup file. A hierarchy that is not mounted leaves its map empty.
CgroupMembership readCgroupMembership(const CgroupMounts& mounts, bool applicationsOnly) {
  CgroupMembership membership;
  membership.applicationsOnly = applicationsOnly;
  if (!mounts.unified.empty())
    walkCgroups(mounts.unified, mounts.unifiedRoot, membership.unifiedPath, applicationsOnly, 0);
  if (!mounts.systemd.empty())
    walkCgroups(mounts.systemd, mounts.systemdRoot, membership.systemdPath, applicationsOnly, 0);
  return membership;
}

bool runsUnderUserManager(std::string_view procCgroup, std::uint32_t user) {
  const std::string manager = "/user@" + std::to_string(user) + ".service";
  const CgroupFilePaths paths = cgroupFilePaths(procCgroup);
  for (const std::string_view path : {paths.unified, paths.systemd}) {
    const auto at = path.find(manager);
    // When nothing was found this sum is meaningless, but the test below looks at the position
    // first. The name must end the path or be followed by a slash to count as a whole component.
    const auto end = at + manager.size();
    if (at != std::string_view::npos && (end == path.size() || path[end] == '/')) return true;
  }
  return false;
}

namespace {

// A listing asks twice within a moment (for the running applications, then for the process
// objects): one walk serves both. Anything later walks again.
constexpr auto kWalkFreshFor = std::chrono::milliseconds(50);

// The membership is unset until the first walk. The steady clock keeps its age right when the
// system time is changed.
struct LastWalk {
  Mutex lock;
  std::optional<CgroupMembership> membership CAT_GUARDED_BY(lock);
  std::chrono::steady_clock::time_point at CAT_GUARDED_BY(lock);
  bool fresh() const CAT_REQUIRES(lock) { return membership && std::chrono::steady_clock::now() - at <= kWalkFreshFor; }
};

LastWalk& lastWalk() {
  static LastWalk last;
  return last;
}

}  // namespace

CgroupMembership readCgroupMembership() {
  LastWalk& last = lastWalk();
  // The lock is held through the walk, so a second caller waits and then takes the same result
  // instead of walking too.
  MutexLock guard(last.lock);
  if (!last.fresh()) {
    const auto mountinfo = readSmallFile("/proc/self/mountinfo");
    const auto own = readSmallFile("/proc/self/cgroup");
    // If the own cgroup file cannot be read, every cgroup's members are read.
    const bool applicationsOnly = own && runsUnderUserManager(*own, ::getuid());
    last.membership =
        mountinfo ? readCgroupMembership(cgroupMountsFromMountinfo(*mountinfo), applicationsOnly) : CgroupMembership{};
    // Taken after the walk, so the time the walk itself needed does not count towards its age. An
    // empty result from an unreadable mountinfo is kept just as long.
    last.at = std::chrono::steady_clock::now();
  }
  // The copy is made before the guard lets go of the lock.
  return *last.membership;
}

std::optional<CgroupMembership> recentCgroupMembership(const std::vector<std::int32_t>& pids) {
  LastWalk& last = lastWalk();
  MutexLock guard(last.lock);
  if (!last.fresh()) return std::nullopt;
  // Only the entries asked for: outside a desktop session the walk holds every process.
  CgroupMembership some;
  // The flag goes along, since it tells how to take a missing pid: its cgroup may simply name no
  // app id.
  some.applicationsOnly = last.membership->applicationsOnly;
  for (const std::int32_t pid : pids) {
    if (const auto at = last.membership->unifiedPath.find(pid); at != last.membership->unifiedPath.end())
      some.unifiedPath.insert(*at);
    if (const auto at = last.membership->systemdPath.find(pid); at != last.membership->systemdPath.end())
      some.systemdPath.insert(*at);
  }
  return some;
}

std::optional<std::vector<std::int32_t>> applicationPids(const CgroupMembership& membership) {
  if (!membership.applicationsOnly) return std::nullopt;
  std::vector<std::int32_t> pids;
  for (const auto* paths : {&membership.unifiedPath, &membership.systemdPath})
    for (const auto& entry : *paths) pids.push_back(entry.first);
  // A pid can be in both maps, and unique drops only neighbours, so the sort must come first: 7, 3
  // and 7 become 3 and 7.
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  return pids;
}

std::string appIdForPid(std::int32_t pid, const std::string& procRoot, const CgroupMembership* membership) {
  if (pid <= 0) return {};
  const std::string folder = procRoot + "/" + std::to_string(pid);
  // Read through the process's own root folder, so that it is the sandbox's file. One without an
  // application name leaves the cgroups to decide.
  if (const auto info = readSmallFile(folder + "/root/.flatpak-info")) {
    std::string appId = flatpakAppIdFromInfo(*info);
    if (!appId.empty()) return appId;
  }
  if (membership) {
    const auto unified = membership->unifiedPath.find(pid);
    const auto systemd = membership->systemdPath.find(pid);
    // Once the membership knows the pid its answer is final, even "". A pid in neither map,
    // perhaps started after the walk, has its own cgroup file read below.
    if (unified != membership->unifiedPath.end() || systemd != membership->systemdPath.end()) {
      // As from the process's cgroup file: the unified hierarchy's path, else systemd's.
      std::string appId = unified != membership->unifiedPath.end() ? appIdFromCgroupPath(unified->second) : "";
      if (appId.empty() && systemd != membership->systemdPath.end()) appId = appIdFromCgroupPath(systemd->second);
      return appId;
    }
  }
  if (const auto cgroup = readSmallFile(folder + "/cgroup")) return appIdFromCgroupFile(*cgroup);
  return {};
}
