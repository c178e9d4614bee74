#pragma once
// Everything the program's logic asks of the system, bundled for the mode functions.

#include "audio/audio_hardware.h"
#include "audio/workspace.h"

struct Platform {
  AudioHardware& audio;
  Workspace& workspace;
  // Does this system offer process taps (the gate of application and loopback capture).
  bool offersProcessTaps;
};
