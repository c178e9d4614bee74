/*
 * Pins the JSON form of status output at several depths: the escaping function alone, whole status
 * lines, lines written by a child process, and the real program given text as an argument. One
 * shared table supplies the texts for the escaping, emitting and program tests, so a new row
 * reaches all three. Expected escapes are literal bytes, and a separate JSON parser then reads
 * them back, so a wrong escape that still parses is caught as well as one that does not.
 */
#include "base/status_line.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/child_process.h"

namespace {

using namespace std::string_literals;

// The escaped text has no surrounding quotes; a test that parses it must add them. The decoded
// text equals the input except where the input is ill-formed UTF-8, which comes back as U+FFFD and
// cannot be recovered.
struct EscapeCase {
  std::string input;
  std::string escaped;
  std::string decoded;  // what a JSON parser reads back
};

const std::vector<EscapeCase>& escapeCases() {
  // A truncated but so far valid sequence counts as one unit, so E2 82 gives a single U+FFFD. ED
  // A0 80 gives three, because A0 may not follow ED and the bytes then fail one by one. The NUL
  // row is built with a std::string suffix, since a plain C string would end at the NUL. "a\xff"
  // and "b" are separate literals because b is a hex digit and would join the escape.
  static const std::vector<EscapeCase> cases = {
      {"", "", ""},
      {"plain text / slash", "plain text / slash", "plain text / slash"},
      {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
      {"back\\slash", "back\\\\slash", "back\\slash"},
      {"a\nb\rc\td\be\ff", "a\\nb\\rc\\td\\be\\ff", "a\nb\rc\td\be\ff"},
      {"\x01\x1b\x1f", "\\u0001\\u001b\\u001f", "\x01\x1b\x1f"},
      {"nul:"s + '\0' + "!", "nul:\\u0000!", "nul:"s + '\0' + "!"},
      {"\x0b", "\\u000b", "\x0b"},
      {" \x7f", " \x7f", " \x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xf0\x9f\x8e\xb5 note", "\xf0\x9f\x8e\xb5 note", "\xf0\x9f\x8e\xb5 note"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      // ill-formed UTF-8: one U+FFFD per maximal ill-formed subsequence
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xc3", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"\xe2\x82", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"\xe2\x82"
       "x",
       "\xef\xbf\xbd"
       "x",
       "\xef\xbf\xbd"
       "x"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf0\x9f\x8e", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  return cases;
}

TEST(JsonEscape, TableOfTexts) {
  for (const auto& c : escapeCases()) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(jsonEscape(c.input), c.escaped);
    // Appended rather than "\"" + text: GCC 12 at -O3 takes the latter for an overlapping copy (-Wrestrict).
    const std::string quoted = std::string(1, '"').append(jsonEscape(c.input)).append(1, '"');
    // The parser throws on malformed JSON, so a raw control character left in the text fails here
    // too.
    EXPECT_EQ(nlohmann::json::parse(quoted).get<std::string>(), c.decoded);
  }
}

TEST(StatusLine, ExactBytesAndValidJson) {
  struct Case {
    std::string status, message;
    std::int32_t pid;
    std::string line;
  };
  // The rows cover both ends of the 32-bit pid range; the lowest is written as -2147483647 - 1
  // because 2147483648 does not fit in an int.
  const std::vector<Case> cases = {
      {"error", "System audio loopback capture requires macOS 14.2 (Sonoma) or newer.", 0,
       "{\"type\":\"status\",\"status\":\"error\",\"message\":\"System audio loopback capture requires macOS 14.2 "
       "(Sonoma) or newer.\",\"pid\":0}\n"},
      {"capturing", "", -1, "{\"type\":\"status\",\"status\":\"capturing\",\"message\":\"\",\"pid\":-1}\n"},
      {"wa\"it", "x\ny", 2147483647,
       "{\"type\":\"status\",\"status\":\"wa\\\"it\",\"message\":\"x\\ny\",\"pid\":2147483647}\n"},
      {"s", "m", -2147483647 - 1, "{\"type\":\"status\",\"status\":\"s\",\"message\":\"m\",\"pid\":-2147483648}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(statusLine(c.status, c.message, c.pid), c.line);
    // Parses the expected literal, not the function's result, which proves that the table itself
    // holds valid JSON with exactly four members.
    const auto json = nlohmann::json::parse(c.line);
    EXPECT_EQ(json.size(), 4u);
    EXPECT_EQ(json["type"], "status");
    EXPECT_EQ(json["status"], c.status);
    EXPECT_EQ(json["message"], c.message);
    EXPECT_EQ(json["pid"], c.pid);
  }
}

// emitStatus hands each line to standard error in one write, nothing on standard output.
TEST(StatusLine, EmitWritesOneLinePerCallToStandardError) {
  const ChildResult r = runInChild([](int) {
    for (const auto& c : escapeCases()) emitStatus("waiting", c.input, 7);
    emitStatus("capturing");
    return 0;
  });
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "");
  std::string expected;
  // These lines may be built with statusLine because its bytes are pinned by the test above. The
  // last line is a literal, which fixes what emitStatus fills in when given a status alone: an
  // empty message and pid 0.
  for (const auto& c : escapeCases()) expected += statusLine("waiting", c.input, 7);
  expected += "{\"type\":\"status\",\"status\":\"capturing\",\"message\":\"\",\"pid\":0}\n";
  EXPECT_EQ(r.err, expected);
}

// The not-found message carries the device name as given, so the binary's own escaping of
// arbitrary text can be read on real bytes.
TEST(StatusLine, ProgramEscapesTextFromTheCommandLine) {
  for (const auto& c : escapeCases()) {
    if (c.input.find('\0') != std::string::npos) continue;  // an argument cannot hold NUL
    SCOPED_TRACE(c.escaped);
    ChildOptions options;
    // Each row must end in "not found", the empty id included, so the run relies on an environment
    // in which the lookup finds no input device.
    options.env = noSoundServerEnv();
    const ChildResult r = runProgram({"--capture-device", "--device-id", c.input}, options);
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "{\"type\":\"status\",\"status\":\"error\",\"message\":\"Audio input device not found: " +
                         c.escaped + "\",\"pid\":0}\n");
    const auto json = nlohmann::json::parse(r.err);
    EXPECT_EQ(json["message"], "Audio input device not found: " + c.decoded);
  }
}

}  // namespace
