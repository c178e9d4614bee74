#pragma once
// The property listeners of the audio hardware service over a PipeWire graph. Two
// properties are told: kAudioHardwarePropertyServiceRestarted of the system object, when the
// connection to the server is lost, and kAudioDevicePropertyDeviceIsAlive of a device, when
// its node leaves the graph. Each listener is told once, on the loop thread with the loop's
// lock held; a listener's block only notes the change and wakes its waiter.

#include "audio/audio_hardware.h"
#include "platform/pipewire/pipewire_connection.h"
#include "platform/property_listener_table.h"

class PwPropertyListeners {
 public:
  explicit PwPropertyListeners(PwConnection& connection);
  ~PwPropertyListeners() CAT_REQUIRES(loopLock);
  PwPropertyListeners(const PwPropertyListeners&) = delete;
  PwPropertyListeners& operator=(const PwPropertyListeners&) = delete;

  // What is already gone is told at once.
  OSStatus add(AudioObjectID object, const AudioObjectPropertyAddress& address, AudioObjectPropertyListenerBlock block,
               AudioObjectPropertyListenerID* outListener) CAT_REQUIRES(loopLock);
  OSStatus remove(AudioObjectPropertyListenerID listener) CAT_REQUIRES(loopLock);

 private:
  bool deviceGone(const PropertyListener& listener) const CAT_REQUIRES(loopLock);

  PwConnection& connection_;
  PropertyListenerTable listeners_ CAT_GUARDED_BY(loopLock);
  PwConnection::ListenerId changeListener_ = 0;
  PwConnection::ListenerId lostListener_ = 0;
};
