#pragma once
// The platform of a Linux system whose sound server is PulseAudio: its audio service over
// libpulse, the workspace /proc.

#include "audio/platform.h"
#include "platform/backend_table.h"

// Connects to the PulseAudio server named by the environment, never starting one, within
// 750 ms, and tells whether it answered and whether it is pipewire-pulse. Forks the taps'
// guardian first, as libpulse must not have been used by then.
ProbedBackend probePulseBackend(bool forCapture, SoundServerProbe& probe);
