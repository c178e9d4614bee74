#include "audio/text_rules.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "audio/unicode_library.h"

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

// An ICU call that fills a buffer of a capacity and says the length it needs, made again
// with that length when the first buffer was too small.
template <class Char, class Fill>
std::optional<std::basic_string<Char>> filled(std::size_t guess, Fill fill) {
  std::basic_string<Char> out(std::max<std::size_t>(guess, 1), Char{});
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t length = fill(out.data(), static_cast<std::int32_t>(out.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && length > 0) {
      out.assign(static_cast<std::size_t>(length), Char{});
      continue;
    }
    if (U_FAILURE(status) || length < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

std::int32_t lengthOf(std::size_t size) { return static_cast<std::int32_t>(std::min<std::size_t>(size, INT32_MAX)); }

// U+FFFD in place of every ill-formed sequence, both ways.
std::optional<std::u16string> fromUtf8(const UnicodeLibrary& icu, std::string_view text) {
  return filled<UChar>(text.size(), [&](UChar* out, std::int32_t capacity, UErrorCode* status) {
    std::int32_t length = 0;
    icu.u_strFromUTF8WithSub(out, capacity, &length, text.data(), lengthOf(text.size()), 0xFFFD, nullptr, status);
    return length;
  });
}

std::optional<std::string> toUtf8(const UnicodeLibrary& icu, const std::u16string& text) {
  return filled<char>(text.size() * 3, [&](char* out, std::int32_t capacity, UErrorCode* status) {
    std::int32_t length = 0;
    icu.u_strToUTF8WithSub(out, capacity, &length, text.data(), lengthOf(text.size()), 0xFFFD, nullptr, status);
    return length;
  });
}

std::optional<std::u16string> nfc(const UnicodeLibrary& icu, const std::u16string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* normalizer = icu.unorm2_getNFCInstance(&status);
  if (U_FAILURE(status) || normalizer == nullptr) return std::nullopt;
  return filled<UChar>(text.size(), [&](UChar* out, std::int32_t capacity, UErrorCode* status) {
    return icu.unorm2_normalize(normalizer, text.data(), lengthOf(text.size()), out, capacity, status);
  });
}

std::optional<std::u16string> lower(const UnicodeLibrary& icu, const std::u16string& text) {
  // The root locale ("") gives the default mapping, without Turkish or Lithuanian rules.
  return filled<UChar>(text.size(), [&](UChar* out, std::int32_t capacity, UErrorCode* status) {
    return icu.u_strToLower(out, capacity, text.data(), lengthOf(text.size()), "", status);
  });
}

// The text's NFC form, lower-cased first when asked, as UTF-8; none without ICU.
std::optional<std::string> composed(std::string_view text, bool lowerCased) {
  const UnicodeLibrary* icu = unicodeLibrary();
  if (!icu) return std::nullopt;
  auto utf16 = fromUtf8(*icu, text);
  if (utf16 && lowerCased) utf16 = lower(*icu, *utf16);
  if (utf16) utf16 = nfc(*icu, *utf16);
  return utf16 ? toUtf8(*icu, *utf16) : std::nullopt;
}

}  // namespace

std::string canonicalForm(std::string_view text) {
  if (isAscii(text)) return std::string(text);
  // Without ICU (never on an installed system) the bytes stand as they are.
  return composed(text, false).value_or(std::string(text));
}

std::string caseInsensitiveKey(std::string_view text) {
  if (isAscii(text)) return asciiLowerCased(text);
  return composed(text, true).value_or(asciiLowerCased(text));
}

bool textsEqual(std::string_view a, std::string_view b) {
  if (isAscii(a) && isAscii(b)) return a == b;
  return canonicalForm(a) == canonicalForm(b);
}
