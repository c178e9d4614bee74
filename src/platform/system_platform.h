#pragma once

#include "audio/platform.h"

// The platform of the running system, made on first use and never destroyed.
Platform& systemPlatform();
