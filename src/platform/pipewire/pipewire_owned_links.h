#pragma once
// The links the program owns: it makes every link its capture depends on itself, and makes
// them again when they vanish, so that a session manager that dies or restarts does not end
// the capture.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "platform/pipewire/pipewire_connection.h"

// Links the program owns, kept equal to a wanted set of port pairs.
class PwOwnedLinks {
 public:
  explicit PwOwnedLinks(PwConnection& connection) : connection_(connection) {}
  ~PwOwnedLinks() CAT_REQUIRES(loopLock) = default;
  PwOwnedLinks(const PwOwnedLinks&) = delete;
  PwOwnedLinks& operator=(const PwOwnedLinks&) = delete;

  // Makes the wanted links that are missing (a pair someone else has linked is left to
  // them), and removes those no longer wanted. A link of ours that stays inactive while its
  // source runs, or that the server refused or removed, is made again, later each time.
  void sync(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& wanted) CAT_REQUIRES(loopLock);
  void clear() CAT_REQUIRES(loopLock) { links_.clear(); }
  // The link with this global id is one of ours.
  bool owns(std::uint32_t linkId) const;

 private:
  struct Owned {
    std::unique_ptr<PwCreatedObject> link;
    // How long the link may stay inactive while its source runs before it is made again,
    // and when one the server refused or removed may be made again.
    std::chrono::milliseconds patience{3};
    std::chrono::steady_clock::time_point retryAt{};
  };
  PwConnection& connection_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, Owned> links_;
};
