#pragma once
// Runs a body or the built program in a child process and collects what it wrote.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

enum class ChildStdin {
  openPipe,   // a pipe the parent keeps open (and writes stdinData to) until the child ends
  endOfFile,  // a pipe closed at once (after stdinData)
  devNull,
};

// What a test may do to a running child from onOutput.
struct ChildControl {
  int pid = 0;
  int stdinFd = -1;
  void closeStdin();
  void signal(int sig) const;
};

struct ChildResult;

struct ChildOptions {
  ChildStdin stdinMode = ChildStdin::openPipe;
  std::string stdinData;
  // Called in the parent once the child runs, with its pid (to send signals, for one).
  std::function<void(int pid)> whileRunning;
  // Called in the parent after each piece of output arrives (stdout, stderr or side).
  std::function<void(ChildControl& child, const ChildResult& soFar)> onOutput;
  // Close the read end of the child's stdout after this many bytes (0: never).
  std::size_t closeStdoutAfter = 0;
  // The child's stdout opened for writing on this file (/dev/full, say) instead of a pipe.
  std::string stdoutPath;
  // The child's stdout a pipe whose read end is closed before the child runs.
  bool stdoutReaderGone = false;
  // The child starts with its stderr closed.
  bool closeStderr = false;
  // The child's stderr a pipe whose read end is closed before the child runs.
  bool stderrReaderGone = false;
  // Environment changes in the child: a value of nullopt removes the variable.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::chrono::milliseconds timeout{10000};
};

struct ChildResult {
  int exitStatus = -1;  // when it exited
  int termSignal = 0;   // when a signal ended it
  bool timedOut = false;
  std::string out;
  std::string err;
  std::string side;  // what the body wrote to its side channel
};

// The body runs in the child with fds 0, 1 and 2 redirected; its return value is the exit
// status. sideFd is a pipe back to the parent (for a call log, say).
ChildResult runInChild(const std::function<int(int sideFd)>& body, const ChildOptions& options = {});

// Runs the built corvanelle-audio-tap with these arguments (not counting argv[0]).
ChildResult runProgram(const std::vector<std::string>& args, const ChildOptions& options = {});

// An environment in which no sound server can be reached.
std::vector<std::pair<std::string, std::optional<std::string>>> noSoundServerEnv();

// Writes a text to a descriptor in full (for the side channel).
void writeSide(int fd, const std::string& text);
