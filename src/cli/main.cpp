#include <cstdlib>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/dispatch.h"
#include "cli/stop_flag.h"
#include "platform/system_platform.h"

int main(int argc, char** argv) {
  (void)gStop.isStopped();  // the stop flag exists before anything else
  const Settings settings = parseCommandLine(std::vector<std::string>(argv, argv + argc));
  const std::int32_t exitCode = dispatch(settings, systemPlatform);
  // Threads that are never joined may still run: leave without static destruction.
  std::_Exit(exitCode);
}
