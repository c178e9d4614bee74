#pragma once
// The audio hardware service over a PipeWire graph: the objects of pipewire_objects.h read
// from the mirror, taps and devices made by pipewire_lifecycle.h.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_hardware.h"
#include "base/thread_annotations.h"
#include "platform/pipewire/pipewire_lifecycle.h"
#include "platform/pipewire/pipewire_objects.h"
#include "platform/pipewire/pipewire_property_listeners.h"
#include "platform/process_list.h"

class PwConnection;

class PwAudioHardware final : public AudioHardware {
 public:
  explicit PwAudioHardware(PwConnection& connection);
  ~PwAudioHardware() override;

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
  // The server lost, and a device gone (pipewire_property_listeners.h).
  OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               AudioObjectPropertyListenerBlock listener,
                               AudioObjectPropertyListenerID* outListener) override;
  OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  AudioObjectPropertyListenerID listener) override;

  // The process objects of the graph as it is now, with their app ids.
  std::vector<ProcessObject> processObjects();

 private:
  OSStatus read(AudioObjectID object, const AudioObjectPropertyAddress& address, PropertyValue* value);
  // The process list of the current generation, computed when the graph has changed since.
  const ProcessList& currentProcesses() CAT_REQUIRES(processesLock_);

  PwConnection& connection_;
  // Its calls say which lock they need (destroyIOProcID takes it itself).
  std::unique_ptr<PwLifecycle> lifecycle_;
  std::unique_ptr<PwPropertyListeners> listeners_ CAT_PT_GUARDED_BY(loopLock);
  Mutex processesLock_;
  ProcessList processes_ CAT_GUARDED_BY(processesLock_);
};
