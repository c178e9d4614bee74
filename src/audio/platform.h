#pragma once
// Everything the program's logic asks of the system, bundled for the mode functions.

#include "audio/audio_hardware.h"
#include "audio/workspace.h"

// Made once on the main thread before a mode runs, and never destroyed: the service's threads
// and the streamer's writer may still run while the process exits.
struct Platform {
  AudioHardware& audio;
  Workspace& workspace;
  // Does this system offer process taps (the gate of application and loopback capture). Fixed
  // when the platform is made: reading it waits for nothing.
  bool offersProcessTaps;
};
