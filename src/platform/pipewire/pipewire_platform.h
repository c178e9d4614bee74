#pragma once
// The platform of a Linux system with PipeWire: its audio service when a sound server
// with a session manager answers, else one with no audio service; the workspace is /proc.

#include "audio/platform.h"

class PipewireConnection;

// The PipeWire server named by the environment, nullptr when none answers in time;
// realtime for a capture (see PipewireConnection::connect).
PipewireConnection* connectPipewireServer(bool realtime);
// A session manager runs with it: it offers taps.
bool pipewireHasSessionManager(PipewireConnection& connection);
// The platform over the connection (none: no audio service); never destroyed.
Platform* makePipewirePlatform(PipewireConnection* connection);

// Made on first use and never destroyed.
Platform& pipewireSystemPlatform();
