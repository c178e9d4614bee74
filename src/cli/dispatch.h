#pragma once

#include <cstdint>
#include <functional>

#include "audio/platform.h"
#include "cli/command_line.h"

// Runs the one mode the settings select and returns the process exit status. The
// platform is asked for only when a mode needs it, so the usage path touches no
// audio service.
std::int32_t dispatch(const Settings& settings, const std::function<Platform&()>& platform);
