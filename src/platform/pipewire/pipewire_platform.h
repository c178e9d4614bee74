#pragma once
// The platform of a Linux system with PipeWire: its audio service when a sound server
// with a session manager answers, else one with no audio service; the workspace is /proc.

#include "audio/platform.h"

// Made on first use and never destroyed.
Platform& pipewireSystemPlatform();
