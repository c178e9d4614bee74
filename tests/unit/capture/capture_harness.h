#pragma once
// Runs a capture mode in a child process over the fakes and brings back what it wrote and
// what it asked of the audio service.

#include <functional>
#include <string>
#include <vector>

#include "audio/platform.h"
#include "fakes/fake_audio_hardware.h"
#include "fakes/fake_workspace.h"
#include "support/child_process.h"

struct CaptureRun {
  ChildResult child;
  std::vector<std::string> calls;      // every call, in order
  std::vector<std::string> lifecycle;  // only the creating, controlling and destroying calls
  std::vector<TapDescription> taps;
  std::vector<TapDescription> retaps;  // descriptions set on the tap while it ran
  std::vector<AggregateDeviceDescription> aggregates;
  std::vector<std::string> statusLines;  // stderr split into lines
  std::size_t listenersLeft = 0;         // property listeners still registered when the mode returned
};

struct CaptureScenario {
  // Prepares the fakes in the child, before the mode runs.
  std::function<void(FakeAudioHardware&, FakeWorkspace&)> script;
  // The mode call; returns the exit status.
  std::function<int(Platform&)> mode;
  bool offersProcessTaps = true;
  // The host closes standard input once stderr holds this text and stdout this many bytes.
  std::string stopAfterStatus = "\"capturing\"";
  std::size_t stopAfterBytes = 0;
  ChildStdin stdinMode = ChildStdin::openPipe;
  // Runs in the child on a thread of its own while the mode runs (as the service's thread
  // would), joined once the mode has returned.
  std::function<void(FakeAudioHardware&)> whileRunning;
  // The child's stdout on this file instead of the pipe to the test.
  std::string stdoutPath;
};

CaptureRun runCapture(const CaptureScenario& scenario);

// Delivers these interleaved float blocks, one buffer list each, when the device starts.
void deliverOnStart(FakeAudioHardware& audio, std::vector<std::vector<float>> blocks, std::uint32_t channels);

// Waits (up to a few seconds) until the fake's call log holds a call that begins with prefix.
bool waitForCall(const FakeAudioHardware& audio, const std::string& prefix);

std::string floatBytes(const std::vector<float>& samples);

// The lifecycle calls that come after the one named, in order (empty when it is last).
std::vector<std::string> callsAfter(const std::vector<std::string>& lifecycle, const std::string& prefix);
