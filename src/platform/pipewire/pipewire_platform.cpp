#include "platform/pipewire/pipewire_platform.h"

#include <chrono>

#include "platform/linux/proc_workspace.h"
#include "platform/null_platform.h"
#include "platform/pipewire/pipewire_backend.h"
#include "platform/pipewire/pipewire_connection.h"
#include "platform/pipewire/pipewire_socket.h"

namespace {

// A server that does not answer by then counts as absent.
constexpr auto kConnectTimeout = std::chrono::milliseconds(750);

bool pipewireHasSessionManager(PwConnection& connection) {
  PwConnection::Lock lock(connection);
  return hasSessionManager(connection.mirror());
}

// The platform over the connection (none: no audio service).
Platform* makePipewirePlatform(PwConnection* connection) {
  auto* workspace = new ProcWorkspace;
  if (!connection) return new Platform{*new NullAudioHardware, *workspace, false};
  auto* backend = new PwBackend(*connection);
  // The processes with audio clients, as their process objects tell them: read from /proc
  // once, for the objects and the workspace alike.
  workspace->setAudioClients([backend] { return audioClientTable(backend->processObjects()); });
  const bool offersTaps = pipewireHasSessionManager(*connection);
  return new Platform{backend->hardware(), *workspace, offersTaps};
}

}  // namespace

ProbedBackend probePipewireBackend(bool forCapture, SoundServerProbe& probe) {
  PwConnection* connection = pipewireSocketMayExist() ? PwConnection::connect(kConnectTimeout, forCapture) : nullptr;
  probe.pipewireAnswers = connection != nullptr;
  probe.pipewireHasSessionManager = connection && pipewireHasSessionManager(*connection);
  return {SoundServer::pipewire, [connection] { return makePipewirePlatform(connection); },
          [connection] { delete connection; }};
}
