/*
 * Wraps the open, read and readlink system calls into values that are absent on failure, and adds
 * two text helpers. readProcessExecutable builds on readLinkTarget; the functions share no state.
 */
#include "platform/linux/small_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

std::optional<std::string> readSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop: what was read up to then is returned,
    // possibly an empty text.
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Checked after appending, so the text can pass 1 MiB by up to one buffer.
    if (text.size() > (1u << 20)) break;
  }
  ::close(fd);
  return text;
}

std::optional<std::string> readLinkTarget(const std::string& path) {
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n <= 0) return std::nullopt;
  // readlink writes no ending zero; its count sets the length.
  target.resize(static_cast<std::size_t>(n));
  return target;
}

std::string_view trimBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last + 1 - first);
}

std::optional<std::string> readProcessExecutable(const std::string& folder) {
  auto executable = readLinkTarget(folder + "/exe");
  constexpr std::string_view deleted = " (deleted)";
  if (executable && executable->size() > deleted.size() && executable->ends_with(deleted))
    executable->resize(executable->size() - deleted.size());
  return executable;
}

std::optional<std::int32_t> pidOfText(std::string_view text) {
  std::int32_t pid = 0;
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // "2147483648" is one too large and gives an error, "0" parses but is below 1, and "007" gives
  // 7.
  if (error != std::errc() || end != text.data() + text.size() || pid < 1) return std::nullopt;
  return pid;
}
