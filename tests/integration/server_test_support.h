/*
 * Starts and stops child processes, polls until a condition holds, and reads audio properties
 * through AudioHardware as plain C++ values. spawn returns a pid that the caller later hands to
 * end, while runToEnd starts and waits in one call. Because spawn passes on this process's
 * environment, variables set by loadEnvFile reach only children started after it. The readers turn
 * a failed read into an empty result and leave the judgement to the test.
 */
#pragma once
// What the backend tests against private sound servers share: children, waits, and reads
// through the boundary.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_hardware.h"

extern char** environ;

// The three steps up from this header give tests/integration, tests and the root, so moving it to
// another depth changes how many are needed.
inline const std::filesystem::path kRepository =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();

// A child with its standard streams on /dev/null; in a process group of its own when
// ownGroup is set, so that end() of its pid's negation ends all it started.
inline pid_t spawn(const std::vector<std::string>& argv, bool ownGroup = false) {
  // The pointers borrow argv's strings, and argv must not be empty, since args[0] names the
  // program to look up on PATH.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (ownGroup) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Gives the exit status, or -1 when the child could not be started or was ended by a signal.
inline int runToEnd(const std::vector<std::string>& argv) {
  const pid_t pid = spawn(argv);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void end(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so it runs at least once even with a timeout of 0.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline std::vector<AudioObjectID> idList(AudioHardware& audio, AudioObjectPropertySelector selector) {
  std::uint32_t size = 0;
  // The size is in bytes: 12 gives room for three four-byte ids. A failure and an empty list look
  // the same to the caller.
  if (audio.getPropertyDataSize(kAudioObjectSystemObject, globalAddress(selector), &size) != 0) return {};
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  if (audio.getPropertyData(kAudioObjectSystemObject, globalAddress(selector), &size, ids.data()) != 0) return {};
  return ids;
}

template <typename T>
std::optional<T> scalar(AudioHardware& audio, AudioObjectID object, AudioObjectPropertySelector selector) {
  T value{};
  std::uint32_t size = sizeof value;
  // T must have the property's exact width; a read that fills fewer bytes counts as no value.
  if (audio.getPropertyData(object, globalAddress(selector), &size, &value) != 0 || size != sizeof value)
    return std::nullopt;
  return value;
}

inline std::optional<std::string> text(AudioHardware& audio, AudioObjectID object,
                                       AudioObjectPropertySelector selector) {
  std::optional<std::string> t;
  if (audio.getPropertyText(object, globalAddress(selector), &t) != 0) return std::nullopt;
  return t;
}

// Sets the NAME=VALUE lines of a server's env file in this process's environment.
inline void loadEnvFile(const std::string& file) {
  std::ifstream env(file);
  // Only the first '=' splits, so A=b=c sets A to "b=c"; lines without one are skipped.
  for (std::string line; std::getline(env, line);)
    if (const auto eq = line.find('='); eq != std::string::npos)
      setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
}
