#pragma once
// What the fuzz targets share: a reader that turns the fuzzer's bytes into values front to
// back (so seed files are easy to write by hand), a strict UTF-8 check, the well-formed
// reading of arbitrary bytes, and capture of what code writes to a descriptor.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

// Little-endian values from the front of the input; an exhausted input reads as zeros.
class FuzzReader {
 public:
  FuzzReader(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}

  template <typename T>
  T take() {
    T value{};
    const std::size_t n = sizeof(T) < remaining() ? sizeof(T) : remaining();
    std::memcpy(&value, data + offset, n);
    offset += n;
    return value;
  }
  // Up to n bytes, fewer when the input runs out.
  std::string_view takeBytes(std::size_t n) {
    if (n > remaining()) n = remaining();
    std::string_view bytes(reinterpret_cast<const char*>(data + offset), n);
    offset += n;
    return bytes;
  }
  // A text with a one-byte length prefix (255: a two-byte length follows).
  std::string_view takeText() {
    std::size_t n = take<std::uint8_t>();
    if (n == 255) n = take<std::uint16_t>();
    return takeBytes(n);
  }
  bool empty() const { return remaining() == 0; }
  std::size_t remaining() const { return size - offset; }

 private:
  const std::uint8_t* data;
  std::size_t size;
  std::size_t offset = 0;
};

// RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

// The text as a reader of UTF-8 sees it: each maximal ill-formed subsequence becomes
// U+FFFD. Computed with ICU's string conversion, apart from the escaper's own decoding.
std::string wellFormedUtf8(std::string_view bytes);

// Fails the run with a message (libFuzzer saves the input that got here).
[[noreturn]] void fuzzFail(const char* what, const char* file, int line);
#define FUZZ_CHECK(condition)                                   \
  do {                                                          \
    if (!(condition)) fuzzFail(#condition, __FILE__, __LINE__); \
  } while (0)

// While alive, what the process writes to fd goes into memory instead. The memory file
// and the saved descriptor are made once per descriptor and reused, as this runs per input.
class CapturedOutput {
 public:
  explicit CapturedOutput(int fd);
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  // Everything written so far.
  std::string text() const;

 private:
  int fd;
  int saved;
  int memory;
};

// Sanitizer reports keep reaching the real standard error while it is captured.
void keepReportsOnStandardError();
