#include "audio/unicode_library.h"

#include <dlfcn.h>
#include <unicode/uvernum.h>

#include <memory>

// Names after macro expansion: ICU renames each function with its major version
// (u_strToLower is u_strToLower_72), as it does the library.
#define CAT_ICU_TEXT(x) CAT_ICU_TEXT_(x)
#define CAT_ICU_TEXT_(x) #x

namespace {

const UnicodeLibrary* open() {
  void* handle = dlopen("libicuuc.so." CAT_ICU_TEXT(U_ICU_VERSION_MAJOR_NUM), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  auto library = std::make_unique<UnicodeLibrary>();
#define CAT_ICU_RESOLVE(name)                                                             \
  library->name = reinterpret_cast<decltype(&::name)>(dlsym(handle, CAT_ICU_TEXT(name))); \
  if (!library->name) return nullptr;
  CAT_ICU_FUNCTIONS(CAT_ICU_RESOLVE)
#undef CAT_ICU_RESOLVE
  return library.release();
}

}  // namespace

const UnicodeLibrary* unicodeLibrary() {
  static const UnicodeLibrary* const library = open();
  return library;
}
