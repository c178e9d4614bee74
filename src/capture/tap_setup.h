#pragma once
// The values a process-tap capture builds before it asks the audio service for anything.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_hardware.h"
#include "audio/process_objects.h"

// A random (version 4) UUID from the operating system's random source, in its 36-character
// upper-case text form.
std::string newUuidString();

// Loopback capture leaves out this program, its parent and the host (bundle id compared exactly).
std::vector<AudioObjectID> loopbackExclusionList(const std::vector<AudioProcObjectInfo>& objects, std::int32_t ownPid,
                                                 std::int32_t parentPid, std::string_view hostBundleId);

TapDescription makeTapDescription(bool isGlobalLoopback, std::vector<AudioObjectID> processes, bool muteApp,
                                  std::string uuid);

// The private aggregate device around one tap, named and identified by two fresh UUIDs.
AggregateDeviceDescription makeAggregateDeviceDescription(std::string_view hostBundleId, const std::string& uidUuid,
                                                          const std::string& nameUuid, const std::string& tapUuid);

std::string waitingMessage(const std::string& bundleId, const std::string& exeName);

// The rate to resample from: the one reported when it is a positive finite number, else 48000.
double usableSourceRate(double reported);

// The message of a failed audio-service call: "<call> failed (OSStatus <status>)".
std::string failedCallMessage(std::string_view call, OSStatus status);
