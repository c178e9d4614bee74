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

Platform* makePlatform() {
  auto* workspace = new ProcWorkspace;
  PipewireConnection* graph = PipewireConnection::connect(kConnectTimeout);
  if (!graph) return new Platform{*new NullAudioHardware, *workspace, false};
  // An application's id as its audio clients declare it, the same as its process object's.
  workspace->setAppIdClaims([graph] {
    std::map<std::int32_t, std::string> claims;
    PipewireConnection::Lock lock(*graph);
    for (const auto& process : processObjects(graph->mirror()))
      if (!process.claimedAppId.empty()) claims.emplace(process.pid, process.claimedAppId);
    return claims;
  });
  bool offersTaps = false;
  {
    PipewireConnection::Lock lock(*graph);
    offersTaps = hasSessionManager(graph->mirror());
  }
  return new Platform{*new PipewireAudioHardware(*graph), *workspace, offersTaps};
}

}  // namespace

Platform& pipewireSystemPlatform() {
  // Never destroyed: the loop and data threads run until the process leaves.
  static Platform* platform = makePlatform();
  return *platform;
}
