/*
 * Starts and manages the guardian from the program's side. launchGuardian forks it with a socket
 * pair, tellGuardian sends it text, and releaseGuardian closes our end; reapGuardian then takes
 * the pid, which must be saved first because releasing resets the record.
 */
#include "platform/linux/guardian_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

// In the child, before body: async-signal-safe calls only.
void becomeGuardian(int socket) {
  ::setsid();
  if (::chdir("/") != 0) _exit(1);
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0 || ::dup2(socket, STDIN_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0 ||
      ::dup2(null, STDERR_FILENO) < 0)
    _exit(1);
  ::close_range(STDERR_FILENO + 1, ~0u, 0);
  // Handlers go back to default before the mask is cleared; otherwise a signal arriving in between
  // could run the program's own handler in the child.
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &standard, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

GuardianProcess launchGuardian(void (*body)(void* data), void* data) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    becomeGuardian(ends[1]);
    body(data);
    // _exit skips the exit handlers and buffered output inherited from the program.
    _exit(0);
  }
  ::close(ends[1]);
  if (pid < 0) {
    ::close(ends[0]);
    return {};
  }
  return GuardianProcess{pid, ends[0]};
}

bool tellGuardian(const GuardianProcess& guardian, std::string_view text) {
  if (guardian.socket < 0) return false;
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(guardian.socket, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A stream socket may take only part of the text, so the loop continues from what was sent.
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void releaseGuardian(GuardianProcess& guardian) {
  if (guardian.socket >= 0) ::close(guardian.socket);
  guardian = GuardianProcess{};
}

void reapGuardian(pid_t pid) {
  if (pid <= 0) return;
  int status = 0;
  // Any answer but 0 ends the wait: the child was reaped, or there is none to wait for.
  for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(1000);
}
