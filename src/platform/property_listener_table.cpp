/*
 * Keeps listeners by id and runs each one's block at most once. A listener is tested with the
 * caller's predicate when it is added, then at each later piece of news until it has been told.
 * Being told does not take it out of the table; only removal by its id does.
 */
#include "platform/property_listener_table.h"

namespace {

void tellOnce(PropertyListener& listener) {
  // Set before the block runs, so news raised from within the block finds this listener already
  // told.
  listener.told = true;
  listener.block(1, &listener.address);
}

}  // namespace

OSStatus addPropertyListener(PropertyListenerTable& table, AudioObjectID object,
                             const AudioObjectPropertyAddress& address, AudioObjectPropertyListenerBlock block,
                             AudioObjectPropertyListenerID* outListener,
                             const std::function<bool(const PropertyListener&)>& hearsNow) {
  if (!block || !outListener) return kAudioHardwareUnspecifiedError;
  *outListener = table.next++;
  PropertyListener& added = table.byId[*outListener];
  added.object = object;
  added.address = address;
  added.block = std::move(block);
  if (hearsNow(added)) tellOnce(added);
  return kAudioHardwareNoError;
}

OSStatus removePropertyListener(PropertyListenerTable& table, AudioObjectPropertyListenerID listener) {
  return table.byId.erase(listener) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

void tellPropertyListeners(PropertyListenerTable& table, const std::function<bool(const PropertyListener&)>& hears) {
  for (auto& [id, listener] : table.byId)
    if (!listener.told && hears(listener)) tellOnce(listener);
}
