/*
 * Forks a child whose standard streams are pipes, files or /dev/null as the options ask, and
 * gathers its output in the parent until the pipes close or time runs out. runProgram is
 * runInChild with a body that replaces the child by the built binary. The parent feeds stdin
 * first, then one poll loop reads stdout, stderr and the side pipe, calling onOutput as data
 * arrives. The child is reaped after the loop, and only then is its status decoded.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

void makePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
}

}  // namespace

void ChildControl::closeStdin() {
  if (stdinFd >= 0) ::close(stdinFd);
  // Forgetting the descriptor makes a second call harmless: runInChild closes stdin again at its
  // end, when an onOutput callback may already have done so.
  stdinFd = -1;
}

void ChildControl::signal(int sig) const { kill(pid, sig); }

void writeSide(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // A pipe may take only part of the text, so the loop goes on from done. When the reader has
    // gone, the rest is dropped quietly.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

ChildResult runInChild(const std::function<int(int sideFd)>& body, const ChildOptions& options) {
  int in[2], out[2], err[2], side[2];
  makePipe(in);
  makePipe(out);
  makePipe(err);
  makePipe(side);
  signal(SIGPIPE, SIG_IGN);  // a child that is gone must not take the test with it
  const pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [name, value] : options.env) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    // An ignored signal stays ignored across exec, so without this the program would see failed
    // writes instead of being ended by SIGPIPE.
    signal(SIGPIPE, SIG_DFL);
    if (options.stdinMode == ChildStdin::devNull) {
      const int null = ::open("/dev/null", O_RDONLY);
      dup2(null, 0);
    } else {
      // dup2 copies lack the close-on-exec flag, so 0, 1 and 2 survive an execv while the side
      // pipe closes there.
      dup2(in[0], 0);
    }
    if (options.stdoutReaderGone) {
      int gone[2];
      makePipe(gone);
      dup2(gone[1], 1);
      ::close(gone[0]);
      ::close(gone[1]);
    } else if (options.stdoutPath.empty()) {
      dup2(out[1], 1);
    } else {
      const int file = ::open(options.stdoutPath.c_str(), O_WRONLY);
      dup2(file, 1);
      ::close(file);
    }
    if (options.stderrReaderGone) {
      int gone[2];
      makePipe(gone);
      dup2(gone[1], 2);
      ::close(gone[0]);
      ::close(gone[1]);
    } else {
      dup2(err[1], 2);
    }
    // Only the redirected copies stay open, so the child sees end of file and broken pipes.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], side[0]}) ::close(fd);
    if (options.closeStderr) ::close(2);
    const int status = body(side[1]);
    // _Exit runs no static destructors, so a forked child cannot remove the folder that
    // noSoundServerEnv keeps for the parent.
    std::_Exit(status);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::close(side[1]);
  if (options.stdinMode != ChildStdin::devNull) writeSide(in[1], options.stdinData);
  ChildControl control{pid, in[1]};
  if (options.stdinMode != ChildStdin::openPipe) control.closeStdin();

  ChildResult result;
  std::thread watcher;
  if (options.whileRunning) watcher = std::thread([&] { options.whileRunning(pid); });

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  struct pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {side[0], POLLIN, 0}};
  std::string* sinks[3] = {&result.out, &result.err, &result.side};
  int open = 3;
  // Counts pipes not yet at their end, not the child's life: a grandchild that holds stdout keeps
  // the loop going until the deadline.
  while (open > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is cut to whole milliseconds, so less than one counts as none.
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 3; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
        if (options.onOutput) options.onOutput(control, result);
        // Index 0 is stdout. With a limit of 10 and pieces of 6 bytes, the pipe closes after the
        // second, with 12 bytes kept.
        if (i == 0 && options.closeStdoutAfter != 0 && result.out.size() >= options.closeStdoutAfter) {
          ::close(fds[i].fd);
          // poll skips negative descriptors, and the cleanup after the loop relies on the same
          // mark.
          fds[i].fd = -1;
          --open;
        }
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A thread still joinable when destroyed would end the test process, so whileRunning has to
  // return by itself.
  if (watcher.joinable()) watcher.join();
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  control.closeStdin();
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
  return result;
}

std::vector<std::pair<std::string, std::optional<std::string>>> noSoundServerEnv() {
  // A runtime folder of this test process's own, removed when the process ends.
  struct EmptyFolder {
    std::string path = (std::filesystem::temp_directory_path() / "cat-no-server-XXXXXX").string();
    EmptyFolder() {
      if (mkdtemp(path.data()) == nullptr) std::abort();
    }
    ~EmptyFolder() {
      std::error_code error;
      std::filesystem::remove_all(path, error);
    }
  };
  static const EmptyFolder empty;
  return {{"XDG_RUNTIME_DIR", empty.path},
          {"PIPEWIRE_RUNTIME_DIR", empty.path},
          {"PIPEWIRE_REMOTE", std::nullopt},
          {"PULSE_SERVER", std::nullopt}};
}

ChildResult runProgram(const std::vector<std::string>& args, const ChildOptions& options) {
  return runInChild(
      [&](int) {
        std::vector<std::string> argv{CAT_BINARY_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> pointers;
        // Pointers are taken only once argv is complete, because growing the vector could move its
        // strings.
        for (auto& a : argv) pointers.push_back(a.data());
        pointers.push_back(nullptr);
        execv(pointers[0], pointers.data());
        // Reached only when execv fails; 127 is the shell's status for a command not found.
        return 127;
      },
      options);
}
