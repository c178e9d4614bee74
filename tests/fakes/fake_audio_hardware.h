#pragma once
// An audio service scripted by the test: objects and properties, failures per
// operation, an ordered call log, and I/O cycles delivered by hand.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "audio/audio_hardware.h"

struct FakeProperty {
  std::vector<std::uint8_t> bytes;  // the value of a data property
  std::optional<std::string> text;  // the value of a text property (absent = null reference)
  bool isText = false;
  std::optional<std::uint32_t> reportedSize;  // what the size query says, when it differs from bytes.size()
  OSStatus sizeStatus = 0;
  OSStatus dataStatus = 0;
  bool hidden = false;    // hasProperty says false, reads still answer
  bool settable = false;  // setPropertyData changes bytes; otherwise it is refused
};

struct FakeRegisteredProc {
  AudioObjectID device = 0;
  AudioDeviceIOBlock block;
  bool started = false;
};

class FakeAudioHardware final : public AudioHardware {
 public:
  // Scripting. Scope defaults to global.
  FakeProperty& property(AudioObjectID object, AudioObjectPropertySelector selector,
                         AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);
  void setBytes(AudioObjectID object, AudioObjectPropertySelector selector, const void* data, std::size_t size,
                AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);
  void setUInt32(AudioObjectID object, AudioObjectPropertySelector selector, std::uint32_t value);
  void setInt32(AudioObjectID object, AudioObjectPropertySelector selector, std::int32_t value);
  void setFloat64(AudioObjectID object, AudioObjectPropertySelector selector, double value);
  void setText(AudioObjectID object, AudioObjectPropertySelector selector, std::optional<std::string> text);
  void setObjectList(AudioObjectID object, AudioObjectPropertySelector selector, const std::vector<AudioObjectID>& ids);
  // Input stream configuration: one buffer per entry, with that many channels.
  void setInputStreams(AudioObjectID device, const std::vector<std::uint32_t>& channelsPerStream);
  void removeProperty(AudioObjectID object, AudioObjectPropertySelector selector,
                      AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);

  // An input device with the usual properties, appended to the system's device list.
  void addInputDevice(AudioObjectID id, const std::string& uid, const std::string& name,
                      const std::vector<std::uint32_t>& channelsPerStream, double rate = 48000);
  // A process object appended to the system's process-object list.
  void addProcessObject(AudioObjectID id, std::int32_t pid, const std::string& bundleId, bool runningOutput);
  // Out of the process object list (its properties stay).
  void removeProcessObject(AudioObjectID id);

  // Failure injection for the creating, controlling and destroying operations, by name:
  // "createProcessTap", "createAggregateDevice", "createIOProcIDWithBlock", "deviceStart",
  // "deviceStop", "destroyIOProcID", "destroyAggregateDevice", "destroyProcessTap".
  // A status of 0 with noIdentifier makes a creating call succeed without an identifier.
  // A failing stop or destroy changes nothing (a failed destroyIOProcID keeps the block).
  void failOperation(const std::string& operation, OSStatus status, bool once = false, bool noIdentifier = false);

  // Called at the start of every operation with its name and object, before it is logged.
  std::function<void(const std::string& operation, AudioObjectID object)> beforeCall;
  // Called after deviceStart succeeded, with the device.
  std::function<void(AudioObjectID device)> onStart;

  // Delivers one I/O cycle to every started procedure of the device. Returns how many ran.
  int deliverInput(AudioObjectID device, const AudioBufferList* input);
  // Calls every listener registered on the object for the selector, as the service's thread
  // would. Returns how many ran. Listener registrations are not logged.
  int fireListeners(AudioObjectID object, AudioObjectPropertySelector selector);
  std::size_t listenerCount() const;

  std::vector<std::string> calls() const;
  void clearCalls();
  std::vector<TapDescription> tapDescriptions;
  // Each description set on a tap while it runs (kAudioTapPropertyDescription), in order.
  std::vector<TapDescription> retapDescriptions;
  std::size_t retapCount() const {
    std::lock_guard guard(mutex);
    return retapDescriptions.size();
  }
  std::vector<AggregateDeviceDescription> aggregateDescriptions;

  AudioObjectID nextTapId = 100;
  AudioObjectID nextDeviceId = 200;

  // AudioHardware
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
  OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               AudioObjectPropertyListenerBlock listener,
                               AudioObjectPropertyListenerID* outListener) override;
  OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  AudioObjectPropertyListenerID listener) override;

 private:
  struct Fault {
    OSStatus status;
    bool once;
    bool noIdentifier;
  };
  using Key = std::tuple<AudioObjectID, AudioObjectPropertySelector, AudioObjectPropertyScope>;
  const FakeProperty* find(AudioObjectID object, const AudioObjectPropertyAddress& address) const;
  void log(const std::string& entry);
  // The injected fault of an operation, consumed when it was a one-shot.
  std::optional<Fault> takeFault(const std::string& operation);
  std::vector<AudioObjectID>& listOf(AudioObjectPropertySelector selector);

  mutable std::mutex mutex;
  std::map<Key, FakeProperty> properties;
  std::map<std::string, Fault> faults;
  std::map<AudioDeviceIOProcID, FakeRegisteredProc> procs;
  struct Listener {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    AudioObjectPropertyListenerBlock block;
  };
  std::map<AudioObjectPropertyListenerID, Listener> listeners;
  AudioObjectPropertyListenerID nextListenerId = 1;
  AudioDeviceIOProcID nextProcId = 1;
  std::vector<std::string> log_;
  std::vector<AudioObjectID> devices;
  std::vector<AudioObjectID> processObjects;
};

// "dev#" for fourCharCode("dev#").
std::string fourCharText(std::uint32_t code);
