// A pid that a client claims is believed only for a live process of the program's user.

#include "platform/linux/pid_claim.h"

#include <gtest/gtest.h>

namespace {

struct ClaimCase {
  const char* what;
  std::int64_t claimed;
  std::optional<uid_t> owner;
  std::optional<std::int32_t> believed;
};

TEST(PidClaim, BelievedOnlyForALiveProcessOfTheSameUser) {
  constexpr uid_t kUser = 1000;
  const ClaimCase cases[] = {
      {"a live process of the same user", 4242, kUser, 4242},
      {"no such process", 4242, std::nullopt, std::nullopt},
      {"another user's process", 4242, 0, std::nullopt},
      {"no pid", 0, kUser, std::nullopt},
      {"a negative pid", -5, kUser, std::nullopt},
      {"beyond any pid", std::int64_t{1} << 40, kUser, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(believedClaim(c.claimed, c.owner, kUser), c.believed) << c.what;
}

}  // namespace
