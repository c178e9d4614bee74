#pragma once

#include <cstdint>

#include "audio/platform.h"

// Writes the listing document to standard output. Returns 0, or 7 after an "error" line
// when standard output cannot take it.
std::int32_t runListSources(Platform& platform);
