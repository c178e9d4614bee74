#include "platform/system_platform.h"

#include "platform/null_platform.h"

#ifdef CAT_HAVE_PIPEWIRE
#include "platform/pipewire/pipewire_platform.h"
#endif

Platform& systemPlatform() {
#ifdef CAT_HAVE_PIPEWIRE
  return pipewireSystemPlatform();
#else
  static auto* audio = new NullAudioHardware;
  static auto* workspace = new EmptyWorkspace;
  static auto* platform = new Platform{*audio, *workspace, false};
  return *platform;
#endif
}
