#include "platform/pulse/pulse_platform.h"

#include <chrono>

#include "platform/linux/proc_workspace.h"
#include "platform/pulse/pulse_backend.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_library.h"
#include "platform/pulse/pulse_tap_guardian.h"

namespace {

// A server that does not answer by then counts as absent.
constexpr auto kConnectTimeout = std::chrono::milliseconds(750);

}  // namespace

ProbedBackend probePulseBackend(bool forCapture, SoundServerProbe& probe) {
  PaConnection* connection = nullptr;
  PaTapGuardian* guardian = nullptr;
  // Without libpulse there is no PulseAudio server for us.
  if (openPulseLibrary()) {
    // Only a capture makes taps that the guardian must undo.
    if (forCapture) guardian = PaTapGuardian::fork();
    connection = PaConnection::connect(kConnectTimeout, forCapture);
  }
  probe.pulseAnswers = connection != nullptr;
  if (connection) {
    PaConnection::Lock lock(*connection);
    probe.pulseIsPipewire = isPipewirePulseServer(connection->freshMirror().serverName);
  }
  const auto make = [connection, guardian]() -> Platform* {
    auto* backend = new PaBackend(*connection, guardian);
    auto* workspace = new ProcWorkspace;
    workspace->setAudioClients([backend] { return backend->audioClients(); });
    return new Platform{backend->hardware(), *workspace, true};
  };
  return {SoundServer::pulseaudio, make, [connection, guardian] {
            delete connection;
            delete guardian;
          }};
}
