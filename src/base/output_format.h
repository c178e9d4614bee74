#pragma once
// The PCM stream's format when the command line asks for none: the command line's defaults,
// shared with the capture modes' requests.

#include <cstdint>

inline constexpr std::int64_t kDefaultOutputRate = 48000;
inline constexpr std::int64_t kDefaultOutputChannels = 2;
