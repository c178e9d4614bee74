#pragma once
// Who stands behind an audio client or stream: its process, and that process's app id.
//
// The application id of a Linux process: the id of its desktop entry without ".desktop"
// (org.mozilla.firefox, firefox_firefox), which plays the part of a bundle identifier.
//
// It comes from how the process was started, never from what the process says about itself:
// a Flatpak sandbox's /.flatpak-info, a Snap's cgroup, or the systemd unit that a desktop
// launcher put the application in. Helper processes that a browser starts for its audio stay
// in the browser's unit, so they get the browser's id.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The sound server and session manager run as one of these executables (the
// PulseAudio-protocol server is the pipewire executable under another name; a PulseAudio
// server is pulseaudio); name is the
// last component of the executable's path, or the process name.
bool isSoundSystemExecutable(std::string_view name);
// Whether the process runs the sound system, from its executable, else (another user's
// process) its name. procRoot stands for "/proc".
bool runsSoundSystem(std::int32_t pid, const std::string& procRoot = "/proc");

// Where processes sit in the cgroup hierarchies that app ids are read from, for many
// processes at once: one read of each cgroup's member list rather than one /proc/PID/cgroup
// per process (which the kernel answers slowly, hierarchy by hierarchy).
struct CgroupMounts {
  std::string unified, unifiedRoot;  // the cgroup2 mount and the cgroup it shows
  std::string systemd, systemdRoot;  // the name=systemd hierarchy of a hybrid layout
  friend bool operator==(const CgroupMounts&, const CgroupMounts&) = default;
};
// From the text of /proc/self/mountinfo.
CgroupMounts cgroupMountsFromMountinfo(std::string_view mountinfo);
struct CgroupMembership {
  std::unordered_map<std::int32_t, std::string> unifiedPath;  // as the "0::" line of /proc/PID/cgroup
  std::unordered_map<std::int32_t, std::string> systemdPath;  // as its "N:name=systemd:" line
  bool applicationsOnly = false;  // only the members of cgroups that name an app id were read
};
// Walks the hierarchies' folders once; empty where there are none. applicationsOnly reads the
// members of the cgroups that name an app id alone (every folder is still looked into).
CgroupMembership readCgroupMembership(const CgroupMounts& mounts, bool applicationsOnly = false);
// This system's, from /proc/self/mountinfo; a walk of the last 50 ms serves again. It reads
// the applications' cgroups alone when this process runs under its user's systemd manager.
CgroupMembership readCgroupMembership();
// What that walk of the last 50 ms found of these pids, if there was one; never walks.
std::optional<CgroupMembership> recentCgroupMembership(const std::vector<std::int32_t>& pids);
// Whether a process runs under its user's systemd manager (user@UID.service), as a desktop
// session's applications do, from its /proc/PID/cgroup: each application of the session then
// sits in a unit of its own.
bool runsUnderUserManager(std::string_view procCgroup, std::uint32_t user);
// The processes of a membership read for the applications alone, in pid order: every
// process whose cgroup can give it an app id (a Flatpak sandbox started outside a unit is
// the exception). nullopt for a full membership, where only a look at every process tells.
std::optional<std::vector<std::int32_t>> applicationPids(const CgroupMembership& membership);

// The app id of a running process, "" when none can be told. procRoot stands for "/proc";
// a membership read beforehand stands for the process's cgroup file where it has the pid.
std::string appIdForPid(std::int32_t pid, const std::string& procRoot, const CgroupMembership* membership = nullptr);

// The rules, over the text of the files they read.

// "[Application]" group, "name" key of a Flatpak sandbox's /.flatpak-info; "" when absent
// (a runtime's file has no such group).
std::string flatpakAppIdFromInfo(std::string_view flatpakInfo);

// From /proc/PID/cgroup: the unified hierarchy's path ("0::"), else the systemd one of a
// hybrid layout ("N:name=systemd:"), through appIdFromCgroupPath.
std::string appIdFromCgroupFile(std::string_view procCgroup);

// From one cgroup path, by its innermost systemd unit:
//   snap.<snap>.<app>-<uuid>.scope, snap.<snap>.<app>.service  gives  <snap>_<app>
//   app[-<launcher>]-<appid>-<random>.scope
//   app[-<launcher>]-<appid>[@<random>].service
//   app[-<launcher>]-<appid>.slice                               gives  <appid>
// with systemd's \xNN escapes undone. Any other innermost scope or service (a terminal's
// shell scope, a system service) gives "".
std::string appIdFromCgroupPath(std::string_view cgroupPath);

// Undoes systemd's unit-name escaping (\x2d for "-" and so on).
std::string unescapeUnitName(std::string_view name);
