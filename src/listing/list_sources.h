#pragma once

#include <cstdint>

#include "audio/platform.h"

// Writes the listing document to standard output; always returns 0.
std::int32_t runListSources(Platform& platform);
