#pragma once
// The backends of this build, as the system's platform asks them: each asks its own server
// and tells what answered; the one chosen (platform_choice.h) makes the platform, the others
// let go of what they opened.

#include <functional>

#include "audio/platform.h"
#include "platform/platform_choice.h"

struct ProbedBackend {
  SoundServer server = SoundServer::none;
  std::function<Platform*()> make;  // the platform over what the probe opened; never destroyed
  std::function<void()> discard;    // another platform was chosen
};
// Asks the backend's server and fills in its part of the probe. forCapture: the platform's
// audio threads are to run real-time.
using BackendProbe = ProbedBackend (*)(bool forCapture, SoundServerProbe& probe);
