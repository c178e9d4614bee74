#include "platform/linux/pipewire_platform.h"

#include <chrono>

#include "platform/linux/pipewire_audio_hardware.h"
#include "platform/linux/pipewire_graph.h"
#include "platform/linux/proc_workspace.h"
#include "platform/null_platform.h"

namespace {

// A server that does not answer by then counts as absent.
constexpr auto kConnectTimeout = std::chrono::milliseconds(750);

Platform* makePlatform() {
  Workspace* workspace = new ProcWorkspace;
  PipewireGraph* graph = PipewireGraph::connect(kConnectTimeout);
  if (!graph) return new Platform{*new NullAudioHardware, *workspace, false};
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
