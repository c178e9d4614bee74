/*
 * Decides which listeners a piece of server news concerns; keeping and calling them is left to the
 * shared listener table. paListenerHearsOf is the one test, used when news comes and when a
 * listener is added, so a loss from before the adding is matched by the same rule.
 */
#include "platform/pulse/pulse_property_listeners.h"

#include "platform/pulse/pulse_objects.h"

bool paListenerHearsOf(AudioObjectID object, const AudioObjectPropertyAddress& address, const PaServerNews& news) {
  if (address.mSelector == kAudioHardwarePropertyServiceRestarted)
    return object == kAudioObjectSystemObject && news.serverLost;
  if (address.mSelector != kAudioDevicePropertyDeviceIsAlive) return false;
  if (!inObjectRange(object, kDeviceObjectBase)) return false;
  const std::uint32_t source = sourceOfObject(object);
  // An empty sourceRemoved equals no index. The mirror then decides: a source it lacks is gone,
  // and without a mirror nothing is told.
  if (news.sourceRemoved == source) return true;
  return news.mirror && !news.mirror->sources.count(source);
}

OSStatus PaPropertyListeners::add(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  AudioObjectPropertyListenerBlock block, AudioObjectPropertyListenerID* outListener,
                                  const PaServerNews& now) {
  return addPropertyListener(
      listeners_, object, address, std::move(block), outListener,
      [&](const PropertyListener& listener) { return paListenerHearsOf(listener.object, listener.address, now); });
}

OSStatus PaPropertyListeners::remove(AudioObjectPropertyListenerID listener) {
  return removePropertyListener(listeners_, listener);
}

void PaPropertyListeners::tell(const PaServerNews& news) {
  tellPropertyListeners(listeners_, [&](const PropertyListener& listener) {
    return paListenerHearsOf(listener.object, listener.address, news);
  });
}
