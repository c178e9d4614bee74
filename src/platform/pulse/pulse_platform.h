#pragma once
// The platform of a Linux system whose sound server is PulseAudio: its audio service over
// libpulse, the workspace /proc.

#include "audio/platform.h"

class PulseServer;
class PulseTapGuardian;

struct PulseProbe {
  PulseServer* server = nullptr;         // nullptr: no server answered
  PulseTapGuardian* guardian = nullptr;  // forked before the connection, for the taps
  bool isPipewire = false;               // the server is pipewire-pulse
};

// Connects to the PulseAudio server named by the environment, never starting one, within
// 750 ms. Forks the taps' guardian first, as libpulse must not have been used by then.
PulseProbe probePulseServer();
// Disconnects and sends the guardian away: another platform was chosen.
void discardPulseProbe(PulseProbe& probe);
// The platform over the server; never destroyed.
Platform* makePulsePlatform(const PulseProbe& probe);
