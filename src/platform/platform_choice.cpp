/*
 * Tests the probe's answers in order of preference, and the first match wins.
 */
#include "platform/platform_choice.h"

SoundServer chooseSoundServer(const SoundServerProbe& probe) {
  if (choiceIsSettled(probe)) return SoundServer::pipewire;
  if (probe.pulseAnswers && !probe.pulseIsPipewire) return SoundServer::pulseaudio;
  if (probe.pipewireAnswers) return SoundServer::pipewire;
  // Only pipewire-pulse gets here: line order has already taken any other PulseAudio server.
  if (probe.pulseAnswers) return SoundServer::pulseaudio;
  return SoundServer::none;
}

bool choiceIsSettled(const SoundServerProbe& probe) { return probe.pipewireAnswers && probe.pipewireHasSessionManager; }
