#include "platform/pipewire/pipewire_platform.h"

#include <chrono>
#include <map>

#include "platform/linux/proc_workspace.h"
#include "platform/null_platform.h"
#include "platform/pipewire/pipewire_audio_hardware.h"
#include "platform/pipewire/pipewire_connection.h"

namespace {

// A server that does not answer by then counts as absent.
constexpr auto kConnectTimeout = std::chrono::milliseconds(750);

}  // namespace

PipewireConnection* connectPipewireServer(bool realtime) {
  return PipewireConnection::connect(kConnectTimeout, realtime);
}

bool pipewireHasSessionManager(PipewireConnection& connection) {
  PipewireConnection::Lock lock(connection);
  return hasSessionManager(connection.mirror());
}

Platform* makePipewirePlatform(PipewireConnection* connection) {
  auto* workspace = new ProcWorkspace;
  if (!connection) return new Platform{*new NullAudioHardware, *workspace, false};
  auto* audio = new PipewireAudioHardware(*connection);
  // The processes with audio clients, each with its process object's app id: read from
  // /proc once, for the objects and the workspace alike.
  workspace->setAudioClients([audio] {
    std::map<std::int32_t, std::string> clients;
    for (auto& process : audio->processObjects()) clients.emplace(process.pid, std::move(process.appId));
    return clients;
  });
  // The name an application's audio client declares, for one without a desktop entry.
  workspace->setClientNames([connection] {
    std::map<std::int32_t, std::string> names;
    PipewireConnection::Lock lock(*connection);
    for (const auto& [id, client] : connection->mirror().clients)
      if (const auto pid = clientProcess(client); pid && !propText(client.props, "application.name").empty())
        names.emplace(*pid, propText(client.props, "application.name"));
    return names;
  });
  const bool offersTaps = pipewireHasSessionManager(*connection);
  return new Platform{*audio, *workspace, offersTaps};
}

Platform& pipewireSystemPlatform() {
  // Never destroyed: the loop and data threads run until the process leaves.
  static Platform* platform = makePipewirePlatform(connectPipewireServer(false));
  return *platform;
}
