#pragma once

#include <string_view>

// The host application's bundle identifier, set when the program is configured.
inline constexpr std::string_view HostBundleId = CAT_HOST_BUNDLE_ID;
