#pragma once
// The descriptions a process-tap capture builds before it asks the audio service for anything.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_hardware.h"
#include "audio/process_objects.h"

// Loopback capture leaves out this program, its parent and the host (bundle id compared exactly).
std::vector<AudioObjectID> loopbackExclusionList(const std::vector<AudioProcObjectInfo>& objects, std::int32_t ownPid,
                                                 std::int32_t parentPid, std::string_view hostBundleId);

TapDescription makeTapDescription(bool isGlobalLoopback, std::vector<AudioObjectID> processes, bool muteApp,
                                  std::string uuid);

// The private aggregate device around one tap, named and identified by two fresh UUIDs.
AggregateDeviceDescription makeAggregateDeviceDescription(std::string_view hostBundleId, const std::string& uidUuid,
                                                          const std::string& nameUuid, const std::string& tapUuid);
