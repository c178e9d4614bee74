#pragma once
// Which sound server the program works with, from what answered at start.

enum class SoundServer { pipewire, pulseaudio, none };

struct SoundServerProbe {
  bool pipewireAnswers = false;
  bool pipewireHasSessionManager = false;
  // Asked only when PipeWire with a session manager did not answer.
  bool pulseAnswers = false;
  bool pulseIsPipewire = false;  // a pipewire-pulse server
};

// A PipeWire server with a session manager first; else a PulseAudio server that is not
// PipeWire's own; else a PipeWire server without one (listing only); else any PulseAudio-protocol
// server, pipewire-pulse too: where PipeWire's own socket is out of reach (a sandbox that
// grants only the PulseAudio socket), that is the way to the graph. Else none.
SoundServer chooseSoundServer(const SoundServerProbe& probe);
// What has answered decides the choice whatever the servers not yet asked would say (a
// PipeWire server with a session manager): they are not asked.
bool choiceIsSettled(const SoundServerProbe& probe);
