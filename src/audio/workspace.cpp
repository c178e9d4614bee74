#include "audio/workspace.h"

std::string lastPathComponent(const std::string& path) {
  // As a file URL's last component: trailing slashes do not count, and the root is "/".
  const auto end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? std::string() : std::string("/");
  const auto slash = path.find_last_of('/', end);
  const auto start = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(start, end + 1 - start);
}
