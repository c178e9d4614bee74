#include "platform/platform_choice.h"

SoundServer chooseSoundServer(const SoundServerProbe& probe) {
  if (probe.pipewireAnswers && probe.pipewireHasSessionManager) return SoundServer::pipewire;
  if (probe.pulseAnswers && !probe.pulseIsPipewire) return SoundServer::pulseaudio;
  if (probe.pipewireAnswers) return SoundServer::pipewire;
  return SoundServer::none;
}
