#pragma once
// ICU's common library, opened when a text first needs it: most platform text is plain ASCII,
// which needs none, and a run that meets no other text maps neither ICU nor the C++ runtime
// ICU brings (its loading was a tenth of a one-client listing). Only ICU's C functions are
// used, resolved by their versioned names from the headers this was built with.

#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#define CAT_ICU_FUNCTIONS(X) \
  X(u_strFromUTF8WithSub)    \
  X(u_strToUTF8WithSub)      \
  X(u_strToLower)            \
  X(unorm2_getNFCInstance)   \
  X(unorm2_normalize)

struct UnicodeLibrary {
// NOLINTNEXTLINE(bugprone-macro-parentheses): name is a declarator and a qualified name, not an expression.
#define CAT_ICU_POINTER(name) decltype(&::name) name = nullptr;
  CAT_ICU_FUNCTIONS(CAT_ICU_POINTER)
#undef CAT_ICU_POINTER
};

// Null when the library cannot be opened; opened once, never closed.
const UnicodeLibrary* unicodeLibrary();
