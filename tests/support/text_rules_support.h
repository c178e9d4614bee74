#pragma once
// Text rules that the program does not use itself but the tests and fuzzers state their
// expectations with, built on the program's own rules where one exists.

#include <string>
#include <string_view>

// The Unicode default full lower-case mapping ("İ" becomes "i" + U+0307, a word-final
// "Σ" becomes "ς"). The result is well-formed UTF-8.
std::string lowerCased(std::string_view text);

// caseInsensitiveKey(a) == caseInsensitiveKey(b).
bool textsEqualIgnoringCase(std::string_view a, std::string_view b);

// a before b by the code points of their NFC forms; a proper prefix comes first.
bool textLess(std::string_view a, std::string_view b);
