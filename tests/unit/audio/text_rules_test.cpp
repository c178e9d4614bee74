/*
 * Checks equality, order and lower-casing of texts and the last component of a path. Equality and
 * order work on composed forms, so two spellings of one accented letter count as the same, and the
 * case-blind comparison goes through a key. Non-ASCII text is written as byte escapes, because an
 * editor that normalises the source could otherwise merge the spellings under test.
 */
#include "audio/text_rules.h"

#include <gtest/gtest.h>

#include "audio/workspace.h"
#include "support/text_rules_support.h"

namespace {

// "é" as one code point and as "e" + combining acute.
const std::string eAcute = "\xC3\xA9";
// Three bytes against the two of eAcute, so a plain byte comparison tells them apart; NFC turns
// this one into the other.
const std::string eCombining = "e\xCC\x81";
const std::string capitalDottedI = "\xC4\xB0";                           // U+0130
const std::string iCombiningDot = "i\xCC\x87";                           // i + U+0307
const std::string sigmaWord = "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3";        // ΟΔΟΣ
const std::string finalSigmaWord = "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82";   // οδος
const std::string medialSigmaWord = "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83";  // οδοσ

TEST(LowerCased, UsesTheDefaultFullMapping) {
  // Some literals are split because a hex escape takes in every hex digit after it, and the C of
  // "COLE" and the E of "STRASSE"-like words are hex digits.
  const struct {
    std::string in, out;
  } cases[] = {
      {"MiXeD 123", "mixed 123"},
      {"\xC3\x89"
       "COLE",
       eAcute + "cole"},                                        // ÉCOLE
      {capitalDottedI + "STANBUL", iCombiningDot + "stanbul"},  // not the Turkish dotless mapping
      {sigmaWord, finalSigmaWord},                              // word-final sigma
      {"STRA\xC3\x9F"
       "E",
       "stra\xC3\x9F"
       "e"},  // ß is already lower case
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lowerCased(c.in), c.out) << c.in;
}

// Ignoring case does not mean ignoring marks: U+0130 lowers to i + U+0307, which differs from a
// plain i.
TEST(TextEquality, CanonicallyEquivalentTextsAreEqual) {
  const struct {
    std::string a, b;
    bool equal, equalIgnoringCase;
  } cases[] = {
      {"caf" + eAcute, "caf" + eCombining, true, true},
      {"CAF" + eAcute, "caf" + eCombining, false, true},
      {"cafe", "caf" + eAcute, false, false},
      {"Abc", "abc", false, true},
      {capitalDottedI + "stanbul", iCombiningDot + "stanbul", false, true},
      {capitalDottedI + "stanbul", "istanbul", false, false},
      {sigmaWord, finalSigmaWord, false, true},
      {sigmaWord, medialSigmaWord, false, false},
      {"com.example", "com.example.app", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textsEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(textsEqualIgnoringCase(c.a, c.b), c.equalIgnoringCase) << c.a << " / " << c.b;
  }
}

// Raw bytes would put e + U+0301 before z (0x65 < 0x7A), but the composed form starts with 0xC3
// and sorts after it. In UTF-16 the surrogate 0xD83D of U+1F600 would come before 0xFF5E.
TEST(TextOrder, ComparesCodePointsOfTheComposedForms) {
  const struct {
    std::string a, b;
  } ascending[] = {
      {"alpha", "beta"},
      {"Beta", "alpha"},  // upper case letters come first by code point
      {"app", "apple"},   // a proper prefix
      {"", "a"},
      {"cafz", "caf" + eCombining},          // as composed é (U+00E9) it sorts after z
      {"\xEF\xBD\x9E", "\xF0\x9F\x98\x80"},  // U+FF5E before U+1F600, unlike their UTF-16 units
  };
  for (const auto& c : ascending) {
    EXPECT_TRUE(textLess(c.a, c.b)) << c.a << " < " << c.b;
    EXPECT_FALSE(textLess(c.b, c.a)) << c.b << " !< " << c.a;
  }
  // Equivalent texts must not be less than each other in either direction, or a sort could treat
  // them as different.
  EXPECT_FALSE(textLess("caf" + eAcute, "caf" + eCombining));
  EXPECT_FALSE(textLess("caf" + eCombining, "caf" + eAcute));
}

TEST(TextRules, IllFormedUtf8BecomesReplacementCharacters) {
  // 0xFF never occurs in UTF-8, 0xC3 lacks its second byte before "(", and ED A0 80 encodes a
  // surrogate.
  const std::string bad = "a\xFF\xC3(b\xED\xA0\x80";
  const std::string key = caseInsensitiveKey(bad);
  // One byte for "a" and three for U+FFFD make up the four compared.
  EXPECT_EQ(key.substr(0, 4), "a\xEF\xBF\xBD");
  EXPECT_TRUE(textsEqual(bad, canonicalForm(bad)));
  EXPECT_TRUE(textsEqualIgnoringCase("A\xFF", "a\xEF\xBF\xBD"));
  EXPECT_FALSE(textLess(bad, bad));
}

// Trailing slashes are dropped before the last component is taken, but a path of a single slash
// stays as it is.
TEST(LastPathComponent, BehavesLikeAFileUrl) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"/Applications/Music.app/Contents/MacOS/Music", "Music"},
      {"/usr/bin/", "bin"},
      {"/usr/bin//", "bin"},
      {"player", "player"},
      {"/", "/"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lastPathComponent(c.in), c.out) << c.in;
}

}  // namespace
