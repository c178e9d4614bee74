#include "platform/pulse/pulse_library.h"

#include <dlfcn.h>

#include <memory>

namespace {

const PulseLibrary* open() {
  // The name of libpulse's ABI, as the package installs it; never unloaded. Bound lazily: the
  // functions called are looked up below, and binding at once every symbol of the libraries it
  // brings that are not linked to bind so (X11, the sound file codecs) took half a millisecond.
  void* handle = dlopen("libpulse.so.0", RTLD_LAZY | RTLD_LOCAL);
  if (!handle) return nullptr;
  auto library = std::make_unique<PulseLibrary>();
#define CAT_PULSE_RESOLVE(name)                                              \
  library->name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
  if (!library->name) return nullptr;
  CAT_PULSE_FUNCTIONS(CAT_PULSE_RESOLVE)
#undef CAT_PULSE_RESOLVE
  return library.release();
}

}  // namespace

const PulseLibrary* openPulseLibrary() {
  // A failure sticks too: after a first nullptr, later calls return it without retrying.
  static const PulseLibrary* const library = open();
  return library;
}

const PulseLibrary& libpulse() { return *openPulseLibrary(); }
