#include "platform/pipewire/relink_guardian.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

extern char** environ;

std::string relinkScript(const std::vector<PortPair>& links) {
  std::string script = "read -r line || {";
  for (const auto& [output, input] : links)
    script += " pw-link " + std::to_string(output) + " " + std::to_string(input) + ";";
  script += " true; }";
  return script;
}

RelinkGuardian startRelinkGuardian(const std::vector<PortPair>& links) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return {};
  const std::string script = relinkScript(links);
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // Standard input is the socket; nothing else of ours stays open in it (above all not the
  // PCM pipe, whose reader waits for its end).
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // A session of its own: a signal to the program's process group does not reach it. No
  // signal blocked or ignored, whatever the calling thread has.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  RelinkGuardian guardian;
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environ) == 0) {
    guardian.pid = pid;
    guardian.socket = ends[0];
  } else {
    ::close(ends[0]);
  }
  ::close(ends[1]);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return guardian;
}

void dismissRelinkGuardian(RelinkGuardian& guardian) {
  if (guardian.socket < 0) return;
  // A guardian that has gone already cannot raise SIGPIPE here.
  (void)::send(guardian.socket, "\n", 1, MSG_NOSIGNAL);
  releaseRelinkGuardian(guardian);
}

void releaseRelinkGuardian(RelinkGuardian& guardian) {
  if (guardian.socket >= 0) ::close(guardian.socket);
  guardian = RelinkGuardian{};
}
