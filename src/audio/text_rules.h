#pragma once
// How text from the platform is compared: canonically equivalent texts are equal,
// case-insensitive matching lower-cases both sides with the Unicode default (full,
// locale-independent) lower-case mapping first, and order is by the code points of the
// NFC forms. Ill-formed UTF-8 is read with U+FFFD in place of each bad sequence.

#include <string>
#include <string_view>

// The NFC form as well-formed UTF-8. Byte order of these forms is code-point order.
std::string canonicalForm(std::string_view text);

// The NFC form of the Unicode default full lower-case mapping ("İ" becomes "i" + U+0307, a
// word-final "Σ" becomes "ς"): equal keys mean equal ignoring case, and the byte
// order of keys is the case-insensitive order.
std::string caseInsensitiveKey(std::string_view text);

// Canonical equivalence.
bool textsEqual(std::string_view a, std::string_view b);
