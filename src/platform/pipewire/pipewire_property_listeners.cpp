/*
 * Turns two events of the connection into property notifications. The first add subscribes to
 * graph changes and to the loss of the server; each event then runs through listeners_ with a test
 * that picks the listeners it concerns. The same conditions are tested when a listener is added,
 * so one that comes too late is still told.
 */
#include "platform/pipewire/pipewire_property_listeners.h"

#include "platform/pipewire/pipewire_objects.h"

PwPropertyListeners::PwPropertyListeners(PwConnection& connection) : connection_(connection) {}

PwPropertyListeners::~PwPropertyListeners() {
  // The callbacks hold this, so they must be gone before the table is. An id of 0 means never
  // subscribed.
  if (changeListener_ != 0) connection_.removeChangeListener(changeListener_);
  if (lostListener_ != 0) connection_.removeLostListener(lostListener_);
}

OSStatus PwPropertyListeners::add(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  AudioObjectPropertyListenerBlock block, AudioObjectPropertyListenerID* outListener) {
  if (!block || !outListener) return kAudioHardwareUnspecifiedError;
  // Subscribed with the first listener: a listing never pays for them. Both run on the loop
  // thread.
  if (changeListener_ == 0)
    changeListener_ = connection_.addChangeListener([this] {
      connection_.assertLocked();
      tellPropertyListeners(listeners_, [this](const PropertyListener& listener) {
        connection_.assertLocked();
        return deviceGone(listener);
      });
    });
  if (lostListener_ == 0)
    lostListener_ = connection_.addLostListener([this] {
      connection_.assertLocked();
      tellPropertyListeners(listeners_, [](const PropertyListener& listener) {
        return listener.address.mSelector == kAudioHardwarePropertyServiceRestarted;
      });
    });
  // The lock is held from the subscription to this call, so no event can slip between the test for
  // what is already gone and the entry in the table.
  return addPropertyListener(
      listeners_, object, address, std::move(block), outListener, [this](const PropertyListener& listener) {
        connection_.assertLocked();
        const bool serverGone =
            listener.address.mSelector == kAudioHardwarePropertyServiceRestarted && !connection_.isConnected();
        return serverGone || deviceGone(listener);
      });
}

OSStatus PwPropertyListeners::remove(AudioObjectPropertyListenerID listener) {
  return removePropertyListener(listeners_, listener);
}

bool PwPropertyListeners::deviceGone(const PropertyListener& listener) const {
  if (listener.address.mSelector != kAudioDevicePropertyDeviceIsAlive) return false;
  // Only ids in the device range stand for a node: kDeviceObjectBase + 57 looks up node 57.
  if (!inObjectRange(listener.object, kDeviceObjectBase)) return false;
  // With the server gone the mirror stands still: that is the other listener's news.
  return connection_.isConnected() && !connection_.mirror().nodes.count(listener.object - kDeviceObjectBase);
}
