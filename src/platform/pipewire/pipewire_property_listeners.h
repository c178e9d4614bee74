#pragma once
// The property listeners of the audio hardware service over a PipeWire graph. Two
// properties are told: kAudioHardwarePropertyServiceRestarted of the system object, when the
// connection to the server is lost, and kAudioDevicePropertyDeviceIsAlive of a device, when
// its node leaves the graph. Each listener is told once, on the loop thread with the loop's
// lock held; a listener's block only notes the change and wakes its waiter.

#include <map>

#include "audio/audio_hardware.h"
#include "platform/pipewire/pipewire_connection.h"

class PwPropertyListeners {
 public:
  explicit PwPropertyListeners(PwConnection& connection);
  ~PwPropertyListeners() CAT_REQUIRES(pwLoopLock);
  PwPropertyListeners(const PwPropertyListeners&) = delete;
  PwPropertyListeners& operator=(const PwPropertyListeners&) = delete;

  // What is already gone is told at once.
  OSStatus add(AudioObjectID object, const AudioObjectPropertyAddress& address, AudioObjectPropertyListenerBlock block,
               AudioObjectPropertyListenerID* outListener) CAT_REQUIRES(pwLoopLock);
  OSStatus remove(AudioObjectPropertyListenerID listener) CAT_REQUIRES(pwLoopLock);

 private:
  struct Listener {
    AudioObjectID object = 0;
    AudioObjectPropertyAddress address{};
    AudioObjectPropertyListenerBlock block;
    bool told = false;
  };
  bool deviceGone(const Listener& listener) const CAT_REQUIRES(pwLoopLock);
  void tell(Listener& listener) CAT_REQUIRES(pwLoopLock);
  void onChanged() CAT_REQUIRES(pwLoopLock);
  void onLost() CAT_REQUIRES(pwLoopLock);

  PwConnection& connection_;
  std::map<AudioObjectPropertyListenerID, Listener> listeners_ CAT_GUARDED_BY(pwLoopLock);
  AudioObjectPropertyListenerID next_ CAT_GUARDED_BY(pwLoopLock) = 1;
  PwConnection::ListenerId changeListener_ = 0;
  PwConnection::ListenerId lostListener_ = 0;
};
