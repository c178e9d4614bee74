#include "platform/pipewire/pipewire_property_listeners.h"

#include "platform/pipewire/pipewire_objects.h"

PwPropertyListeners::PwPropertyListeners(PwConnection& connection) : connection_(connection) {}

PwPropertyListeners::~PwPropertyListeners() {
  if (changeListener_ != 0) connection_.removeChangeListener(changeListener_);
  if (lostListener_ != 0) connection_.removeLostListener(lostListener_);
}

OSStatus PwPropertyListeners::add(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  AudioObjectPropertyListenerBlock block, AudioObjectPropertyListenerID* outListener) {
  if (!block || !outListener) return kAudioHardwareUnspecifiedError;
  // Subscribed with the first listener: a listing never pays for them.
  // Both run on the loop thread.
  if (changeListener_ == 0)
    changeListener_ = connection_.addChangeListener([this] {
      connection_.assertLocked();
      onChanged();
    });
  if (lostListener_ == 0)
    lostListener_ = connection_.addLostListener([this] {
      connection_.assertLocked();
      onLost();
    });
  *outListener = next_++;
  Listener& added = listeners_[*outListener];
  added.object = object;
  added.address = address;
  added.block = std::move(block);
  const bool serverGone = address.mSelector == kAudioHardwarePropertyServiceRestarted && !connection_.isConnected();
  if (serverGone || deviceGone(added)) tell(added);
  return kAudioHardwareNoError;
}

OSStatus PwPropertyListeners::remove(AudioObjectPropertyListenerID listener) {
  return listeners_.erase(listener) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

bool PwPropertyListeners::deviceGone(const Listener& listener) const {
  if (listener.address.mSelector != kAudioDevicePropertyDeviceIsAlive) return false;
  if (!inObjectRange(listener.object, kDeviceObjectBase)) return false;
  // With the server gone the mirror stands still: that is the other listener's news.
  return connection_.isConnected() && !connection_.mirror().nodes.count(listener.object - kDeviceObjectBase);
}

void PwPropertyListeners::tell(Listener& listener) {
  listener.told = true;
  listener.block(1, &listener.address);
}

void PwPropertyListeners::onChanged() {
  for (auto& [id, listener] : listeners_)
    if (!listener.told && deviceGone(listener)) tell(listener);
}

void PwPropertyListeners::onLost() {
  for (auto& [id, listener] : listeners_)
    if (!listener.told && listener.address.mSelector == kAudioHardwarePropertyServiceRestarted) tell(listener);
}
