#include "platform/pulse/pulse_platform.h"

#include <chrono>

#include "platform/linux/proc_workspace.h"
#include "platform/pulse/pulse_audio_hardware.h"
#include "platform/pulse/pulse_library.h"
#include "platform/pulse/pulse_server.h"
#include "platform/pulse/pulse_tap_guardian.h"

namespace {

// A server that does not answer by then counts as absent.
constexpr auto kConnectTimeout = std::chrono::milliseconds(750);

}  // namespace

PulseProbe probePulseServer() {
  PulseProbe probe;
  // Without libpulse there is no PulseAudio server for us.
  if (!openPulseLibrary()) return probe;
  probe.guardian = PulseTapGuardian::fork();
  probe.server = PulseServer::connect(kConnectTimeout);
  if (probe.server) {
    PulseServer::Lock lock(*probe.server);
    probe.isPipewire = isPipewirePulseServer(probe.server->snapshot().serverName);
  }
  return probe;
}

void discardPulseProbe(PulseProbe& probe) {
  delete probe.server;
  delete probe.guardian;
  probe = PulseProbe{};
}

Platform* makePulsePlatform(const PulseProbe& probe) {
  auto* audio = new PulseAudioHardware(*probe.server, probe.guardian);
  auto* workspace = new ProcWorkspace;
  workspace->setAudioClients([audio] { return audio->audioClients(); });
  workspace->setClientNames([audio] { return audio->clientNames(); });
  return new Platform{*audio, *workspace, true};
}
