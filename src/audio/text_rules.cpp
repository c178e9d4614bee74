#include "audio/text_rules.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <climits>

namespace {

// Plain ASCII is its own NFC form and lower-cases byte by byte; most platform text is.
bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string asciiLowerCased(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

icu::UnicodeString fromUtf8(std::string_view text) {
  // fromUTF8 puts U+FFFD in place of every ill-formed sequence.
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), length));
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

icu::UnicodeString nfc(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || normalizer == nullptr) return text;
  icu::UnicodeString out = normalizer->normalize(text, status);
  return U_FAILURE(status) ? text : out;
}

icu::UnicodeString lower(icu::UnicodeString text) {
  // The root locale gives the default mapping, without Turkish or Lithuanian rules.
  text.toLower(icu::Locale::getRoot());
  return text;
}

}  // namespace

std::string canonicalForm(std::string_view text) {
  if (isAscii(text)) return std::string(text);
  return toUtf8(nfc(fromUtf8(text)));
}

std::string caseInsensitiveKey(std::string_view text) {
  if (isAscii(text)) return asciiLowerCased(text);
  return toUtf8(nfc(lower(fromUtf8(text))));
}

bool textsEqual(std::string_view a, std::string_view b) {
  if (isAscii(a) && isAscii(b)) return a == b;
  return canonicalForm(a) == canonicalForm(b);
}
