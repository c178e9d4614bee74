#include "base/status_line.h"

#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

std::string jsonEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::int32_t length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    // ICU replaces each maximal ill-formed subsequence with one U+FFFD.
    U8_NEXT_OR_FFFD(bytes, i, length, c);
    switch (c) {
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      case 0x22: out += "\\\""; break;
      case 0x5C: out += "\\\\"; break;
      default:
        if (c <= 0x1F) {
          char escape[7];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
          out += escape;
        } else if (c == 0xFFFD) {
          out += "\xEF\xBF\xBD";  // the replacement, or a U+FFFD that stood there
        } else {
          out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
  }
  return out;
}

std::string statusLine(std::string_view status, std::string_view message, std::int32_t pid) {
  std::string line = "{\"type\":\"status\",\"status\":\"";
  line += jsonEscape(status);
  line += "\",\"message\":\"";
  line += jsonEscape(message);
  line += "\",\"pid\":";
  line += std::to_string(pid);
  line += "}\n";
  return line;
}

bool writeAllRetryingEintr(int fd, std::string_view bytes, int* error) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // Writing nothing of a non-empty buffer is a failure the system gives no errno for.
      if (error) *error = written < 0 ? errno : EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void emitStatus(std::string_view status, std::string_view message, std::int32_t pid) {
  // A line under the pipe buffer size goes out in one write; a broken standard error
  // is ignored, there is nowhere else to report it.
  (void)writeAllRetryingEintr(STDERR_FILENO, statusLine(status, message, pid));
}
