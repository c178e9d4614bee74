#pragma once
// The audio hardware service over a PulseAudio server: the objects of pulse_objects.h read
// from the server's mirror, taps and devices made by pulse_lifecycle.h.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "audio/audio_hardware.h"
#include "platform/process_list.h"
#include "platform/property_value.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_property_listeners.h"

class PaTapGuardian;
class PaLifecycle;

class PaAudioHardware final : public AudioHardware {
 public:
  // The guardian may be null (taps are then not crash-safe).
  PaAudioHardware(PaConnection& connection, PaTapGuardian* guardian);
  ~PaAudioHardware() override;

  bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override;
  OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               std::uint32_t* outSize) override;
  OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t* ioSize,
                           void* outData) override;
  OSStatus getPropertyText(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           std::optional<std::string>* outText) override;

  OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t size,
                           const void* data) override;
  OSStatus createProcessTap(const TapDescription& description, AudioObjectID* outTap) override;
  OSStatus createAggregateDevice(const AggregateDeviceDescription& description, AudioObjectID* outDevice) override;
  OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID* outProcId, AudioObjectID device,
                                   AudioDeviceIOBlock block) override;
  OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID procId) override;
  OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID procId) override;
  OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procId) override;
  OSStatus destroyAggregateDevice(AudioObjectID device) override;
  OSStatus destroyProcessTap(AudioObjectID tap) override;
  // The server lost, and an input device's source gone (pulse_property_listeners.h).
  OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               AudioObjectPropertyListenerBlock listener,
                               AudioObjectPropertyListenerID* outListener) override;
  OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  AudioObjectPropertyListenerID listener) override;

  // The processes with audio clients, as their process objects tell them (for the workspace).
  std::map<std::int32_t, ProcWorkspace::AudioClientProcess> audioClients();

 private:
  // The process objects of the server's current state with their app ids, worked out once
  // per state (each client's pid claim is checked in /proc, unclaimed app ids read there).
  const ProcessList& currentProcesses() CAT_REQUIRES_RELEASING(loopLock);
  OSStatus read(AudioObjectID object, const AudioObjectPropertyAddress& address, PropertyValue* value);

  PaConnection& connection_;
  // Its calls say which lock they need (destroyIOProcID takes it itself).
  std::unique_ptr<PaLifecycle> lifecycle_;
  PaPropertyListeners listeners_ CAT_GUARDED_BY(loopLock);
  ProcessList processes_ CAT_GUARDED_BY(loopLock);
};
