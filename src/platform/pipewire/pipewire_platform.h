#pragma once
// The platform of a Linux system with PipeWire: its audio service when a sound server
// with a session manager answers, else one with no audio service; the workspace is /proc.

#include "audio/platform.h"
#include "platform/backend_table.h"

// Connects to the PipeWire server named by the environment, within 750 ms (real-time data
// thread for a capture), and tells whether it answered with a session manager (it offers
// taps).
ProbedBackend probePipewireBackend(bool forCapture, SoundServerProbe& probe);
