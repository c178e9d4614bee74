#pragma once
// The audio objects a PipeWire graph shows through the audio hardware boundary: device
// nodes (kDeviceObjectBase + the node's global id) and process objects (one per process with
// a client), with their properties.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_hardware.h"
#include "platform/object_ids.h"
#include "platform/pipewire/pipewire_mirror.h"
#include "platform/property_value.h"

// The properties of the system object (but its process object list, process_list.h) and of
// the device nodes, with the loop lock held.
OSStatus readSystemObject(const PwMirror& graph, AudioObjectPropertySelector selector, PropertyValue* value);
OSStatus readDeviceObject(const PwMirror& graph, AudioObjectID object, const AudioObjectPropertyAddress& address,
                          PropertyValue* value);
