#include "support/text_rules_support.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>

#include "audio/text_rules.h"

std::string lowerCased(std::string_view text) {
  // fromUTF8 puts U+FFFD in place of every ill-formed sequence; the root locale gives the
  // default mapping, without Turkish or Lithuanian rules.
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

bool textsEqualIgnoringCase(std::string_view a, std::string_view b) {
  return caseInsensitiveKey(a) == caseInsensitiveKey(b);
}

// std::string compares bytes as unsigned char, and UTF-8 byte order is code-point order.
bool textLess(std::string_view a, std::string_view b) { return canonicalForm(a) < canonicalForm(b); }
