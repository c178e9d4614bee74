#pragma once
// One-line JSON status messages on standard error, and the JSON string escaper they
// share with the listing document.

#include <cstdint>
#include <string>
#include <string_view>

// Escapes text for a JSON string (without the quotes). Ill-formed UTF-8 becomes U+FFFD,
// one for each maximal ill-formed subsequence, so the result is always valid UTF-8.
std::string jsonEscape(std::string_view text);

// The exact bytes of one status line, line feed included.
std::string statusLine(std::string_view status, std::string_view message, std::int32_t pid);

// Writes one status line to standard error in a single write request.
void emitStatus(std::string_view status, std::string_view message = "", std::int32_t pid = 0);

// Writes all of bytes to a descriptor, continuing after partial writes and after EINTR
// (unlike the PCM writer, for which an interrupted write ends the capture).
// Returns false when a write fails, and then sets *error (when given) to its errno.
bool writeAllRetryingEintr(int fd, std::string_view bytes, int* error = nullptr);
