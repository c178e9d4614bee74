#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/stop_flag.h"
#include "cli/command_line.h"
#include "cli/dispatch.h"
#include "platform/system_platform.h"

namespace {

// A standard descriptor that the parent left closed would be the next one the program opens
// (its socket to the sound server, say), and status lines or PCM would go into that. Each
// closed one is held by /dev/null opened for reading only: reads see end of file and writes
// fail with EBADF, as on a closed descriptor.
void holdClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = open("/dev/null", O_RDONLY);  // the lowest free number: this one
    if (held >= 0 && held != fd) close(held);
  }
}

}  // namespace

int main(int argc, char** argv) {
  (void)gStop.isStopped();  // the stop flag exists before anything else
  holdClosedStandardDescriptors();
  // A standard stream whose reader went away fails its writes (EPIPE) instead of ending the
  // program before it can finish or give its status.
  signal(SIGPIPE, SIG_IGN);
  const Settings settings = parseCommandLine(std::vector<std::string>(argv, argv + argc));
  const std::int32_t exitCode =
      dispatch(settings, [&]() -> Platform& { return systemPlatform(settings.mode != Mode::list); });
  // Threads that are never joined may still run: leave without static destruction.
  std::_Exit(exitCode);
}
