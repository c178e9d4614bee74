#pragma once
// Every text the host reads byte for byte, apart from the JSON around it: the usage, the
// status names and messages, and the listing's fixed entry. The macOS wording is part of
// the interface and stays on every platform.

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::string_view kUsageText =
    "Usage: corvanelle-audio-tap --list | --capture-app --pid <PID> [--bundle <ID>] [--mute] | "
    "--capture-device --device-id <UID> | --capture-loopback\n";

// The status field of a status line.
inline constexpr std::string_view kStatusError = "error";
inline constexpr std::string_view kStatusWaiting = "waiting";
inline constexpr std::string_view kStatusCapturing = "capturing";

// The gate of application and loopback capture, where the system offers no process taps.
inline constexpr std::string_view kAppCaptureGateMessage =
    "Per-application audio capture requires macOS 14.2 (Sonoma) or newer. Use an Audio Input Device (e.g. "
    "BlackHole) on older macOS.";
inline constexpr std::string_view kLoopbackGateMessage =
    "System audio loopback capture requires macOS 14.2 (Sonoma) or newer.";

inline constexpr std::string_view kTapCaptureStartedMessage = "Live macOS audio tap started";
inline constexpr std::string_view kDeviceCaptureStartedMessage = "Live macOS input device capture started";

// "Waiting for application audio session: " and the bundle id, or the executable name
// when no bundle id was given.
std::string waitingMessage(const std::string& bundleId, const std::string& exeName);

// "<call> failed (OSStatus <status>)", status being an audio-service status.
std::string failedCallMessage(std::string_view call, std::int32_t status);

// The tap could not be created: the failed call and where permission is granted on macOS.
std::string tapCreationFailedMessage(std::int32_t status);

std::string inputDeviceNotFoundMessage(std::string_view deviceId);
std::string inputDeviceAttachFailedMessage(std::int32_t status);
std::string inputDeviceStartFailedMessage(std::int32_t status);

// A capture's source went away (status 6): the sound server (pid as in the capturing line),
// or the captured input device, named by the --device-id value as given.
inline constexpr std::string_view kServerLostMessage = "Lost the connection to the audio server";
std::string inputDeviceDisappearedMessage(std::string_view deviceId);

// Standard output failed (status 7): "Could not write audio to standard output: " in a
// capture, "Could not write the source list to standard output: " for the listing, each
// followed by the system's text for the errno.
std::string audioWriteFailedMessage(int error);
std::string sourceListWriteFailedMessage(int error);

// The listing's one system loopback entry, offered only where process taps are: capture of
// everything except the host.
inline constexpr std::string_view kSystemLoopbackObject =
    "{\"id\":\"default\",\"name\":\"System Audio (All Apps except CorvanellePRO)\",\"channels\":2,"
    "\"sampleRate\":48000,\"isDefault\":true}";
