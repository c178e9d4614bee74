#pragma once
// The audio hardware service over a PipeWire graph.
//
// Objects: 1 is the system object; device nodes, process objects (one per process with a
// client), taps and aggregate devices each have their own range of identifiers, so that no
// two kinds ever share one. A tap is a description until an aggregate device is made around
// it: that device is a private null sink which the tapped streams are routed into, and its
// I/O procedure a capture stream on the sink's monitor.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_hardware.h"

class PipewireGraph;
class PwCreatedObject;
class PwTapRouting;
class PwCaptureStream;

constexpr AudioObjectID kPwNodeObjectBase = 0x10000000;     // + the node's global id
constexpr AudioObjectID kPwProcessObjectBase = 0x20000000;  // + the pid
constexpr AudioObjectID kPwTapObjectBase = 0x30000000;
constexpr AudioObjectID kPwAggregateObjectBase = 0x40000000;
constexpr AudioObjectID kPwObjectRangeSize = 0x10000000;

class PipewireAudioHardware final : public AudioHardware {
 public:
  explicit PipewireAudioHardware(PipewireGraph& graph);
  ~PipewireAudioHardware() override;

  bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override;
  OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               std::uint32_t* outSize) override;
  OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t* ioSize,
                           void* outData) override;
  OSStatus getPropertyText(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           std::optional<std::string>* outText) override;

  OSStatus createProcessTap(const TapDescription& description, AudioObjectID* outTap) override;
  OSStatus createAggregateDevice(const AggregateDeviceDescription& description, AudioObjectID* outDevice) override;
  OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID* outProcId, AudioObjectID device,
                                   AudioDeviceIOBlock block) override;
  OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID procId) override;
  OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID procId) override;
  OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procId) override;
  OSStatus destroyAggregateDevice(AudioObjectID device) override;
  OSStatus destroyProcessTap(AudioObjectID tap) override;
  // Registered but not yet fired: the graph does not report lost objects to listeners yet.
  OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               AudioObjectPropertyListenerBlock listener,
                               AudioObjectPropertyListenerID* outListener) override;
  OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  AudioObjectPropertyListenerID listener) override;

 private:
  // A property's value: bytes, or a text for text properties.
  struct Value {
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> text;
    bool isText = false;
    bool isList = false;  // a list may be read in part
  };
  struct Tap;
  struct Aggregate;
  struct IOProc;

  // With valueNeeded false only the status counts (spares reading /proc for an app id).
  OSStatus read(AudioObjectID object, const AudioObjectPropertyAddress& address, Value* value, bool valueNeeded = true);
  void stopProc(IOProc& proc);  // loop lock held

  PipewireGraph& graph_;
  std::map<AudioObjectID, std::unique_ptr<Tap>> taps_;
  std::map<AudioObjectID, std::unique_ptr<Aggregate>> aggregates_;
  std::map<AudioDeviceIOProcID, std::unique_ptr<IOProc>> procs_;
  AudioObjectID nextTap_ = 1;
  AudioObjectID nextAggregate_ = 1;
  AudioDeviceIOProcID nextProc_ = 1;
  std::map<AudioObjectPropertyListenerID, AudioObjectPropertyListenerBlock> listeners_;
  AudioObjectPropertyListenerID nextListener_ = 1;
};
