// jsonEscape, statusLine and emitStatus on arbitrary bytes. The escaped text is valid UTF-8,
// parses as a JSON string once quoted, decodes to the input as a UTF-8 reader sees it, and
// is byte for byte the escape table applied to that reading. A status line is one line of
// one JSON object with the four members in order.

#include <unistd.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/status_line.h"
#include "fuzz_support.h"

namespace {

// The escape table over well-formed text, byte by byte: every byte of a multi-byte
// sequence is 0x80 or above and is copied.
std::string referenceEscape(std::string_view text) {
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    switch (b) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

void checkEscape(std::string_view input) {
  const std::string escaped = jsonEscape(input);
  const std::string reading = wellFormedUtf8(input);
  FUZZ_CHECK(isValidUtf8(escaped));
  FUZZ_CHECK(escaped == referenceEscape(reading));
  const auto decoded = nlohmann::json::parse("\"" + escaped + "\"", nullptr, false);
  FUZZ_CHECK(decoded.is_string());
  FUZZ_CHECK(decoded.get<std::string>() == reading);
  if (isValidUtf8(input)) FUZZ_CHECK(decoded.get<std::string>() == input);
}

void checkStatusLine(std::string_view status, std::string_view message, std::int32_t pid) {
  const std::string line = statusLine(status, message, pid);
  FUZZ_CHECK(isValidUtf8(line));
  FUZZ_CHECK(line.find('\n') == line.size() - 1);
  FUZZ_CHECK(line.find('\r') == std::string::npos);
  FUZZ_CHECK(line.rfind("{\"type\":\"status\",\"status\":\"", 0) == 0);
  const std::string tail = "\",\"pid\":" + std::to_string(pid) + "}\n";
  FUZZ_CHECK(line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0);

  const auto object = nlohmann::ordered_json::parse(line, nullptr, false);
  FUZZ_CHECK(object.is_object() && object.size() == 4);
  auto member = object.items().begin();
  FUZZ_CHECK(member.key() == "type" && member.value() == "status");
  ++member;
  FUZZ_CHECK(member.key() == "status" && member.value() == wellFormedUtf8(status));
  ++member;
  FUZZ_CHECK(member.key() == "message" && member.value() == wellFormedUtf8(message));
  ++member;
  FUZZ_CHECK(member.key() == "pid" && member.value().is_number_integer() && member.value() == pid);

  // emitStatus hands exactly that line to standard error.
  std::string written;
  {
    CapturedOutput err(STDERR_FILENO);
    emitStatus(status, message, pid);
    written = err.text();
  }
  FUZZ_CHECK(written == line);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  keepReportsOnStandardError();
  return 0;
}

// Input: pid (4 bytes), the status word (length-prefixed), then the message (the rest).
// The whole input is also escaped as one text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkEscape(std::string_view(reinterpret_cast<const char*>(data), size));
  FuzzReader reader(data, size);
  const auto pid = reader.take<std::int32_t>();
  const std::string_view status = reader.takeText();
  const std::string_view message = reader.takeBytes(reader.remaining());
  checkStatusLine(status, message, pid);
  return 0;
}
