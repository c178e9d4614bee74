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

Platform* makePlatform() {
  auto* workspace = new ProcWorkspace;
  PipewireGraph* graph = PipewireGraph::connect(kConnectTimeout);
  if (!graph) return new Platform{*new NullAudioHardware, *workspace, false};
  // An application's id as its audio clients declare it, the same as its process object's.
  workspace->setAppIdClaims([graph] {
    std::map<std::int32_t, std::string> claims;
    PipewireGraph::Lock lock(*graph);
    for (const auto& process : processObjects(graph->mirror()))
      if (!process.claimedAppId.empty()) claims.emplace(process.pid, process.claimedAppId);
    return claims;
  });
  // The name an application's audio client declares, for one without a desktop entry.
  workspace->setClientNames([graph] {
    std::map<std::int32_t, std::string> names;
    PipewireGraph::Lock lock(*graph);
    for (const auto& [id, client] : graph->mirror().clients)
      if (const auto pid = clientProcess(client); pid && !propText(client.props, "application.name").empty())
        names.emplace(*pid, propText(client.props, "application.name"));
    return names;
  });
  bool offersTaps = false;
  {
    PipewireGraph::Lock lock(*graph);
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
