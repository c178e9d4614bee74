/*
 * Answers each audio call at once with a fixed refusal and each application query with an empty
 * result. Neither class holds state, so calls need no order and no lock, and out parameters are
 * left as they were.
 */
#pragma once
// A system without an audio service: no properties, nothing can be created, no
// running applications. Used when no sound server answers.

#include "audio/audio_hardware.h"
#include "audio/workspace.h"

class NullAudioHardware final : public AudioHardware {
 public:
  bool hasProperty(AudioObjectID, const AudioObjectPropertyAddress&) override { return false; }
  // Agrees with hasProperty: a caller that skips that question gets the unknown-property error,
  // and no size is written.
  OSStatus getPropertyDataSize(AudioObjectID, const AudioObjectPropertyAddress&, std::uint32_t*) override {
    return kAudioHardwareUnknownPropertyError;
  }
  OSStatus getPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, std::uint32_t*, void*) override {
    return kAudioHardwareUnknownPropertyError;
  }
  OSStatus getPropertyText(AudioObjectID, const AudioObjectPropertyAddress&, std::optional<std::string>*) override {
    return kAudioHardwareUnknownPropertyError;
  }
  OSStatus setPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, std::uint32_t, const void*) override {
    return kAudioHardwareUnknownPropertyError;
  }
  // No id is written, so a caller must look at the status before it uses one.
  OSStatus createProcessTap(const TapDescription&, AudioObjectID*) override { return kAudioHardwareUnspecifiedError; }
  OSStatus createAggregateDevice(const AggregateDeviceDescription&, AudioObjectID*) override {
    return kAudioHardwareUnspecifiedError;
  }
  OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID*, AudioObjectID, AudioDeviceIOBlock) override {
    return kAudioHardwareBadObjectError;
  }
  // No create call here succeeds, so an id passed to this or to the stop and destroy calls can't
  // name an object made here: the answer is a bad object, not an unspecified failure.
  OSStatus deviceStart(AudioObjectID, AudioDeviceIOProcID) override { return kAudioHardwareBadObjectError; }
  OSStatus deviceStop(AudioObjectID, AudioDeviceIOProcID) override { return kAudioHardwareBadObjectError; }
  OSStatus destroyIOProcID(AudioObjectID, AudioDeviceIOProcID) override { return kAudioHardwareBadObjectError; }
  OSStatus destroyAggregateDevice(AudioObjectID) override { return kAudioHardwareBadObjectError; }
  OSStatus destroyProcessTap(AudioObjectID) override { return kAudioHardwareBadObjectError; }
  OSStatus addPropertyListener(AudioObjectID, const AudioObjectPropertyAddress&, AudioObjectPropertyListenerBlock,
                               AudioObjectPropertyListenerID*) override {
    // The listener is dropped without being stored, so it is never called.
    return kAudioHardwareBadObjectError;
  }
  OSStatus removePropertyListener(AudioObjectID, const AudioObjectPropertyAddress&,
                                  AudioObjectPropertyListenerID) override {
    return kAudioHardwareBadObjectError;
  }
};

class EmptyWorkspace final : public Workspace {
 public:
  // Agrees with the lookup below: the list is empty and every pid is absent.
  std::vector<RunningApplication> runningApplications() override { return {}; }
  std::optional<RunningApplication> runningApplication(std::int32_t) override { return std::nullopt; }
};
