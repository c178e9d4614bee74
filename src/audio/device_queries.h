#pragma once
// Typed, failure-tolerant property reads and the input-device queries built on them.
// None reports an error: a failed read gives absent, empty or 0.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_hardware.h"

std::optional<std::uint32_t> getAudioObjectUInt32Property(
    AudioHardware& audio, AudioObjectID object, AudioObjectPropertySelector selector,
    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);
std::optional<std::int32_t> getAudioObjectInt32Property(
    AudioHardware& audio, AudioObjectID object, AudioObjectPropertySelector selector,
    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);
std::optional<std::string> getAudioObjectStringProperty(
    AudioHardware& audio, AudioObjectID object, AudioObjectPropertySelector selector,
    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);
std::optional<double> getAudioObjectFloat64Property(AudioHardware& audio, AudioObjectID object,
                                                    AudioObjectPropertySelector selector,
                                                    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);

std::vector<AudioObjectID> getAllAudioDevices(AudioHardware& audio);
std::int64_t getDeviceInputChannelCount(AudioHardware& audio, AudioObjectID device);
AudioObjectID getDefaultInputDeviceId(AudioHardware& audio);
// "" and "default" select the default input device; otherwise a UID, then a name in any letter case.
AudioObjectID findInputDevice(AudioHardware& audio, std::string_view uidOrName);
