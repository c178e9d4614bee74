/*
 * Builds each message by joining fixed wording to a value from the caller, such as an identifier,
 * an OSStatus or an errno, and returns it as a new string without emitting it.
 */
#include "base/host_texts.h"

#include <cstring>

std::string waitingMessage(const std::string& bundleId, const std::string& exeName) {
  // The bundle identifier wins when both are given; with both empty, the text ends after the colon
  // and space.
  return "Waiting for application audio session: " + (bundleId.empty() ? exeName : bundleId);
}

std::string failedCallMessage(std::string_view call, std::int32_t status) {
  return std::string(call) + " failed (OSStatus " + std::to_string(status) + ")";
}

std::string tapCreationFailedMessage(std::int32_t status) {
  // Status -50 gives "AudioHardwareCreateProcessTap failed (OSStatus -50)", and the full stop that
  // opens the hint closes that sentence.
  return failedCallMessage("AudioHardwareCreateProcessTap", status) +
         ". Grant 'System Audio Recording Only' permission in System Settings > Privacy & Security.";
}

std::string inputDeviceNotFoundMessage(std::string_view deviceId) {
  return "Audio input device not found: " + std::string(deviceId);
}

std::string inputDeviceAttachFailedMessage(std::int32_t status) {
  return "Failed to attach IOProc to input device (OSStatus " + std::to_string(status) +
         "). Check Microphone permission.";
}

std::string inputDeviceStartFailedMessage(std::int32_t status) {
  return "Failed to start input device capture (OSStatus " + std::to_string(status) + ")";
}

std::string inputDeviceDisappearedMessage(std::string_view deviceId) {
  return "Audio input device disappeared: " + std::string(deviceId);
}

// strerror's text is the C locale's (the program never sets one): "No space left on device".
std::string audioWriteFailedMessage(int error) {
  // A later strerror call may overwrite its buffer, so the text is copied into a string at once.
  return "Could not write audio to standard output: " + std::string(std::strerror(error));
}

std::string sourceListWriteFailedMessage(int error) {
  return "Could not write the source list to standard output: " + std::string(std::strerror(error));
}
