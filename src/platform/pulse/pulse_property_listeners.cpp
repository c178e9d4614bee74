#include "platform/pulse/pulse_property_listeners.h"

#include "platform/pulse/pulse_objects.h"

bool paListenerHearsOf(AudioObjectID object, const AudioObjectPropertyAddress& address, const PaLoss& loss) {
  if (address.mSelector == kAudioHardwarePropertyServiceRestarted)
    return object == kAudioObjectSystemObject && loss.serverLost;
  if (address.mSelector != kAudioDevicePropertyDeviceIsAlive) return false;
  if (!inObjectRange(object, kDeviceObjectBase)) return false;
  const std::uint32_t source = sourceOfObject(object);
  if (loss.sourceRemoved == source) return true;
  return loss.mirror && !loss.mirror->sources.count(source);
}

OSStatus PaPropertyListeners::add(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  AudioObjectPropertyListenerBlock block, AudioObjectPropertyListenerID* outListener,
                                  const PaLoss& now) {
  if (!block || !outListener) return kAudioHardwareUnspecifiedError;
  *outListener = next_++;
  Listener& added = listeners_[*outListener];
  added.object = object;
  added.address = address;
  added.block = std::move(block);
  if (paListenerHearsOf(object, address, now)) {
    added.told = true;
    added.block(1, &added.address);
  }
  return kAudioHardwareNoError;
}

OSStatus PaPropertyListeners::remove(AudioObjectPropertyListenerID listener) {
  return listeners_.erase(listener) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

void PaPropertyListeners::tell(const PaLoss& loss) {
  for (auto& [id, listener] : listeners_) {
    if (listener.told || !paListenerHearsOf(listener.object, listener.address, loss)) continue;
    listener.told = true;
    listener.block(1, &listener.address);
  }
}
