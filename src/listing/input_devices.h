#pragma once
// The listing's input devices, read through the audio service.

#include <vector>

#include "audio/audio_hardware.h"
#include "listing/device_rules.h"

// In the service's order. Per device: stream configuration, name, then (only for a
// device that is not one of our tap devices) UID and nominal rate.
std::vector<ListedDevice> listInputDevices(AudioHardware& audio, AudioObjectID defaultDevice);
