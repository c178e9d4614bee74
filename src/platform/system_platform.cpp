#include "platform/system_platform.h"

#include "platform/null_platform.h"
#include "platform/platform_choice.h"

#ifdef CAT_HAVE_PIPEWIRE
#include "platform/pipewire/pipewire_connection.h"
#include "platform/pipewire/pipewire_platform.h"
#endif
#ifdef CAT_HAVE_PULSE
#include "platform/pulse/pulse_platform.h"
#endif

namespace {

Platform* makeNullPlatform() { return new Platform{*new NullAudioHardware, *new EmptyWorkspace, false}; }

Platform* makeSystemPlatform([[maybe_unused]] bool forCapture) {
  SoundServerProbe probe;
#ifdef CAT_HAVE_PIPEWIRE
  PipewireConnection* pipewire = connectPipewireServer(forCapture);
  probe.pipewireAnswers = pipewire != nullptr;
  probe.pipewireHasSessionManager = pipewire && pipewireHasSessionManager(*pipewire);
#endif
#ifdef CAT_HAVE_PULSE
  PulseProbe pulse;
  // PulseAudio is asked only when PipeWire with a session manager is not there.
  if (!(probe.pipewireAnswers && probe.pipewireHasSessionManager)) {
    pulse = probePulseServer();
    probe.pulseAnswers = pulse.server != nullptr;
    probe.pulseIsPipewire = pulse.isPipewire;
  }
#endif
  const SoundServer choice = chooseSoundServer(probe);
#ifdef CAT_HAVE_PULSE
  if (choice == SoundServer::pulseaudio) {
#ifdef CAT_HAVE_PIPEWIRE
    delete pipewire;
#endif
    return makePulsePlatform(pulse);
  }
  discardPulseProbe(pulse);
#endif
#ifdef CAT_HAVE_PIPEWIRE
  if (choice == SoundServer::pipewire) return makePipewirePlatform(pipewire);
  delete pipewire;
#endif
  (void)choice;
  return makeNullPlatform();
}

}  // namespace

Platform& systemPlatform(bool forCapture) {
  // Never destroyed: the backends' threads run until the process leaves.
  static Platform* platform = makeSystemPlatform(forCapture);
  return *platform;
}
