#pragma once

#include "audio/platform.h"

// The platform of the running system, made on first use and never destroyed. forCapture:
// its audio threads run real-time, as the sound server expects of a capture.
Platform& systemPlatform(bool forCapture);
