#include "platform/linux/pipewire_platform.h"

#include <chrono>
#include <map>

#include "platform/linux/pipewire_audio_hardware.h"
#include "platform/linux/pipewire_graph.h"
#include "platform/linux/proc_workspace.h"
#include "platform/null_platform.h"

namespace {

// A server that does not answer by then counts as absent.
constexpr auto kConnectTimeout = std::chrono::milliseconds(750);

}  // namespace

PipewireGraph* connectPipewireServer() { return PipewireGraph::connect(kConnectTimeout); }

bool pipewireHasSessionManager(PipewireGraph& graph) {
  PipewireGraph::Lock lock(graph);
  return hasSessionManager(graph.mirror());
}

Platform* makePipewirePlatform(PipewireGraph* graph) {
  auto* workspace = new ProcWorkspace;
  if (!graph) return new Platform{*new NullAudioHardware, *workspace, false};
  // An application's id as its audio clients declare it, the same as its process object's.
  workspace->setAppIdClaims([graph] {
    std::map<std::int32_t, std::string> claims;
    PipewireGraph::Lock lock(*graph);
    for (const auto& process : processObjects(graph->mirror()))
      if (!process.claimedAppId.empty()) claims.emplace(process.pid, process.claimedAppId);
    return claims;
  });
  const bool offersTaps = pipewireHasSessionManager(*graph);
  return new Platform{*new PipewireAudioHardware(*graph), *workspace, offersTaps};
}

Platform& pipewireSystemPlatform() {
  // Never destroyed: the loop and data threads run until the process leaves.
  static Platform* platform = makePipewirePlatform(connectPipewireServer());
  return *platform;
}
