#pragma once
// The property listeners a backend keeps, and the one rule both follow: each listener is told
// once, at the first news it hears of (at once, when what it listens for has already
// happened), and its block only notes the change and wakes its waiter.

#include <functional>
#include <map>

#include "audio/audio_hardware.h"

struct PropertyListener {
  AudioObjectID object = 0;
  AudioObjectPropertyAddress address{};
  AudioObjectPropertyListenerBlock block;
  bool told = false;
};

struct PropertyListenerTable {
  std::map<AudioObjectPropertyListenerID, PropertyListener> byId;
  AudioObjectPropertyListenerID next = 1;
};

// hearsNow: whether what the listener listens for has already happened.
OSStatus addPropertyListener(PropertyListenerTable& table, AudioObjectID object,
                             const AudioObjectPropertyAddress& address, AudioObjectPropertyListenerBlock block,
                             AudioObjectPropertyListenerID* outListener,
                             const std::function<bool(const PropertyListener&)>& hearsNow);
OSStatus removePropertyListener(PropertyListenerTable& table, AudioObjectPropertyListenerID listener);
// Tells every listener not told yet that hears of the news.
void tellPropertyListeners(PropertyListenerTable& table, const std::function<bool(const PropertyListener&)>& hears);
