#pragma once
// The objects a backend makes on request (taps, aggregate devices, I/O procedures), each kind
// in a table of its own under the ids it hands out: its base + 1, + 2, ..., never one twice in
// a run. Every backend's taps, devices and procedures are looked up, matched and released by
// the same rules here.

#include <cstdint>
#include <map>
#include <memory>

#include "audio/audio_hardware.h"
#include "platform/object_ids.h"

template <typename Object, typename Id = AudioObjectID>
struct ObjectTable {
  explicit ObjectTable(Id firstBase = 0) : base(firstBase) {}
  Id base;
  std::map<Id, std::unique_ptr<Object>> byId;
  Id next = 1;
};

template <typename Object, typename Id>
Id addObject(ObjectTable<Object, Id>& table, std::unique_ptr<Object> object) {
  const Id id = table.base + table.next++;
  table.byId[id] = std::move(object);
  return id;
}

template <typename Object, typename Id>
Object* findObject(const ObjectTable<Object, Id>& table, Id id) {
  const auto found = table.byId.find(id);
  return found == table.byId.end() ? nullptr : found->second.get();
}

// An I/O procedure of that device; nullptr when there is none, or it belongs to another.
template <typename Proc>
Proc* procOfDevice(const ObjectTable<Proc, AudioDeviceIOProcID>& procs, AudioDeviceIOProcID id, AudioObjectID device) {
  Proc* proc = findObject(procs, id);
  return proc && proc->device == device ? proc : nullptr;
}

// Takes an object out of its table: what it holds (a procedure's block, and the streamer the
// block holds) is released by the caller, outside the backend's lock.
template <typename Object, typename Id>
std::unique_ptr<Object> takeObject(ObjectTable<Object, Id>& table, Id id) {
  const auto found = table.byId.find(id);
  if (found == table.byId.end()) return nullptr;
  std::unique_ptr<Object> object = std::move(found->second);
  table.byId.erase(found);
  return object;
}
