#include "platform/system_platform.h"

#include <vector>

#include "platform/backend_table.h"
#include "platform/linux/proc_survey.h"
#include "platform/linux/proc_workspace.h"
#include "platform/null_platform.h"

#ifdef CAT_HAVE_PIPEWIRE
#include "platform/pipewire/pipewire_platform.h"
#endif
#ifdef CAT_HAVE_PULSE
#include "platform/pulse/pulse_platform.h"
#endif

namespace {

// In the order they are asked.
constexpr BackendProbe kBackends[] = {
#ifdef CAT_HAVE_PIPEWIRE
    probePipewireBackend,
#endif
#ifdef CAT_HAVE_PULSE
    probePulseBackend,
#endif
    nullptr,
};

Platform* makeSystemPlatform(bool forCapture) {
  // A listing reads the running applications while it connects.
  if (!forCapture) surveyProcAhead();
  SoundServerProbe probe;
  std::vector<ProbedBackend> asked;
  for (BackendProbe ask : kBackends)
    if (ask && !choiceIsSettled(probe)) asked.push_back(ask(forCapture, probe));
  const SoundServer choice = chooseSoundServer(probe);
  Platform* platform = nullptr;
  for (ProbedBackend& backend : asked) {
    if (!platform && backend.server == choice)
      platform = backend.make();
    else
      backend.discard();
  }
  return platform ? platform : new Platform{*new NullAudioHardware, *new EmptyWorkspace, false};
}

}  // namespace

Platform& systemPlatform(bool forCapture) {
  // Never destroyed: the backends' threads run until the process leaves.
  static Platform* platform = makeSystemPlatform(forCapture);
  return *platform;
}
