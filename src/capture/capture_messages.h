#pragma once
// Messages of the capture modes' "error" lines that the host reads byte for byte.

#include <string_view>

// Status 6: the source of a running capture went away.
inline constexpr std::string_view kServerLostMessage = "Lost the connection to the audio server";
inline constexpr std::string_view kDeviceGoneMessage = "Audio input device disappeared: ";  // + the --device-id value
// Status 7: standard output failed with an error other than a reader that went away.
inline constexpr std::string_view kAudioWriteFailedMessage =
    "Could not write audio to standard output: ";  // + the system's text for the error
