#pragma once
// What every backend's process taps share: which processes a tap takes, and the format it
// delivers.

#include <cstdint>
#include <optional>
#include <vector>

#include "audio/audio_hardware.h"

struct TapSelection {
  TapKind kind = TapKind::stereoMixdownOfProcesses;
  std::vector<std::int32_t> pids;  // the processes tapped, or those left out of a global tap
  bool muted = false;
};
// Absent when the description names an object that is no process object.
std::optional<TapSelection> tapSelection(const TapDescription& description);

// Whether an output stream of the given process belongs to the tap. Streams of no listed
// process (the sound system's own) belong to no tap.
bool isTappedProcess(const TapSelection& selection, std::int32_t pid);

// Interleaved stereo float, at the rate fixed when the tap was made.
AudioStreamBasicDescription tapFormat(double rate);
