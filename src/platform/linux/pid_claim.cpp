#include "platform/linux/pid_claim.h"

std::optional<std::int32_t> believedClaim(std::int64_t claimedPid, std::optional<uid_t> ownerOfClaimed,
                                          uid_t programUser) {
  if (claimedPid <= 0 || claimedPid > INT32_MAX) return std::nullopt;
  if (!ownerOfClaimed || *ownerOfClaimed != programUser) return std::nullopt;
  return static_cast<std::int32_t>(claimedPid);
}
