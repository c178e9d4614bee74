/*
 * Checks and repairs UTF-8, reports failed checks, and redirects descriptors into memory files
 * that are reused from run to run. keepReportsOnStandardError has to run before the first capture:
 * it duplicates standard error, and fuzzFail and the sanitizers then write to that duplicate even
 * while descriptor 2 is redirected. A CapturedOutput empties its descriptor's memory file on
 * construction and restores the descriptor on destruction, so two captures of the same descriptor
 * must not overlap.
 */
#include "fuzz_support.h"

#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <cstdio>

bool isValidUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    std::size_t length;
    std::uint32_t c;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      // C0 and C1 are left out, as they could lead only overlong forms of ASCII.
      length = 2;
      c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      c = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      c = b & 0x07;
    } else {
      return false;
    }
    if (n - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      c = (c << 6) | (s[i + k] & 0x3F);
    }
    // E0 80 80 decodes to 0 and F4 90 80 80 to 0x110000; both are ruled out here.
    if ((length == 3 && c < 0x800) || (length == 4 && (c < 0x10000 || c > 0x10FFFF))) return false;
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    i += length;
  }
  return true;
}

std::string wellFormedUtf8(std::string_view bytes) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<std::int32_t>(bytes.size())))
      .toUTF8String(out);
  return out;
}

namespace {
// Where failures are reported: standard error as it was before any capture.
int reportFd = STDERR_FILENO;
}  // namespace

void fuzzFail(const char* what, const char* file, int line) {
  ::dprintf(reportFd, "\nfuzz check failed at %s:%d: %s\n", file, line, what);
  std::abort();
}

namespace {
struct Redirection {
  int saved = -1;
  int memory = -1;
};
Redirection& redirectionOf(int fd) {
  static Redirection redirections[3];
  if (fd < 0 || fd > 2) fuzzFail("capturing a descriptor other than 0, 1 or 2", __FILE__, __LINE__);
  Redirection& r = redirections[fd];
  // The saved copy is taken before the first redirection, so it still refers to the original
  // target.
  if (r.memory < 0) {
    r.saved = ::dup(fd);
    r.memory = ::memfd_create("captured", MFD_CLOEXEC);
    if (r.saved < 0 || r.memory < 0) fuzzFail("capturing a descriptor", __FILE__, __LINE__);
  }
  return r;
}
}  // namespace

CapturedOutput::CapturedOutput(int fd) : fd(fd), saved(redirectionOf(fd).saved), memory(redirectionOf(fd).memory) {
  // The descriptor shares the memory file's offset once duplicated onto it.
  if (::ftruncate(memory, 0) != 0 || ::lseek(memory, 0, SEEK_SET) != 0) fuzzFail("resetting", __FILE__, __LINE__);
  ::dup2(memory, fd);
}

CapturedOutput::~CapturedOutput() { ::dup2(saved, fd); }

std::string CapturedOutput::text() const {
  std::string out;
  char buffer[65536];
  for (off_t at = 0;;) {
    // pread leaves the shared offset alone, so later writes still land at the end.
    const ssize_t got = ::pread(memory, buffer, sizeof buffer, at);
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
  return out;
}

void keepReportsOnStandardError() {
  // Duplicates once; a later call keeps the first copy.
  if (reportFd == STDERR_FILENO) reportFd = ::dup(STDERR_FILENO);
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(reportFd)));
}
