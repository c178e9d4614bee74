#pragma once
// The property listeners of the audio hardware service over a PulseAudio server. Two
// properties are told: kAudioHardwarePropertyServiceRestarted of the system object, when the
// connection to the server fails or ends, and kAudioDevicePropertyDeviceIsAlive of an input
// device, when its source goes away. Each listener is told once, with the loop's lock held
// (on the loop thread for the server's events); a listener's block only notes the change and
// wakes its waiter.

#include <optional>

#include "audio/audio_hardware.h"
#include "platform/property_listener_table.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_mirror.h"

// What the server has just told, or what is known when a listener is added.
struct PaServerNews {
  bool serverLost = false;
  std::optional<std::uint32_t> sourceRemoved;  // a source's index
  const PaMirror* mirror = nullptr;            // a state fetched from a live server
};

// Whether a listener of this object and property hears of the news.
bool paListenerHearsOf(AudioObjectID object, const AudioObjectPropertyAddress& address, const PaServerNews& news);

// Every call with the loop's lock held: the loop's callbacks tell, the program's threads add
// and remove.
class PaPropertyListeners {
 public:
  // What is already lost is told at once.
  OSStatus add(AudioObjectID object, const AudioObjectPropertyAddress& address, AudioObjectPropertyListenerBlock block,
               AudioObjectPropertyListenerID* outListener, const PaServerNews& now) CAT_REQUIRES(loopLock);
  OSStatus remove(AudioObjectPropertyListenerID listener) CAT_REQUIRES(loopLock);
  void tell(const PaServerNews& news) CAT_REQUIRES(loopLock);

 private:
  PropertyListenerTable listeners_ CAT_GUARDED_BY(loopLock);
};
