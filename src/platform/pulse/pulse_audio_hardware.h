#pragma once
// The audio hardware service over a PulseAudio server.
//
// Objects: 1 is the system object; sources (input devices), process objects (one per
// process with a client), taps and aggregate devices each have their own range of
// identifiers. A tap is a description until an aggregate device is made around it: that
// device is a null sink of this run, the tapped sink inputs are moved into it (unmuted:
// through a return sink per original sink, whose loopback plays them on where they were),
// and its I/O procedure is a record stream on the null sink's monitor.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_hardware.h"
#include "platform/property_value.h"
#include "platform/pulse/pulse_property_listeners.h"
#include "platform/pulse/pulse_snapshot.h"

class PulseServer;
class PulseTapGuardian;
class PulseRecordStream;

constexpr AudioObjectID kPaSourceObjectBase = 0x10000000;   // + the source's index + 1
constexpr AudioObjectID kPaProcessObjectBase = 0x20000000;  // + the pid
constexpr AudioObjectID kPaTapObjectBase = 0x30000000;
constexpr AudioObjectID kPaAggregateObjectBase = 0x40000000;
constexpr AudioObjectID kPaObjectRangeSize = 0x10000000;

class PulseAudioHardware final : public AudioHardware {
 public:
  // The guardian may be null (taps are then not crash-safe).
  PulseAudioHardware(PulseServer& server, PulseTapGuardian* guardian);
  ~PulseAudioHardware() override;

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
  // The server's death and an input device's removal are told (see PaPropertyListeners).
  OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               AudioObjectPropertyListenerBlock listener,
                               AudioObjectPropertyListenerID* outListener) override;
  OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  AudioObjectPropertyListenerID listener) override;

  // The processes with audio clients and their app ids (for the workspace).
  std::map<std::int32_t, std::string> audioClients();
  // The application.name each process's clients declare (for one without a desktop entry).
  std::map<std::int32_t, std::string> clientNames();

 private:
  struct Tap;
  struct Route;
  struct Aggregate;
  struct IOProc;

  // The process objects of the server's current state with their app ids, worked out once
  // per state (each client's pid claim is checked in /proc, unclaimed app ids read there).
  const std::vector<PaProcess>& processes();
  OSStatus read(AudioObjectID object, const AudioObjectPropertyAddress& address, PropertyValue* value);
  // Loop lock held, never on the loop thread.
  void sweepDeadTaps();
  std::optional<std::uint32_t> load(Aggregate& aggregate, const std::string& module, const std::string& arguments);
  void routeNewInputs(Aggregate& aggregate);
  Route* routeFor(Aggregate& aggregate, std::uint32_t sink);
  void unroute(Aggregate& aggregate);
  void stopProc(IOProc& proc);
  void runRouter();

  PulseServer& server_;
  PulseTapGuardian* guardian_;
  std::map<AudioObjectID, std::unique_ptr<Tap>> taps_;
  std::map<AudioObjectID, std::unique_ptr<Aggregate>> aggregates_;
  std::map<AudioDeviceIOProcID, std::unique_ptr<IOProc>> procs_;
  AudioObjectID nextTap_ = 1;
  AudioObjectID nextAggregate_ = 1;
  AudioDeviceIOProcID nextProc_ = 1;
  PaPropertyListeners listeners_;
  std::vector<PaProcess> processes_;
  std::uint64_t processesOf_ = 0;  // the snapshot they were worked out from
  bool routerStarted_ = false;
  bool newInputs_ = false;  // a sink input appeared: the router looks for inputs to tap
};
