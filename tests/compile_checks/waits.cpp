// The right to wait, as the compiler checks it. Compiled once per CASE by run.sh: case 0 must
// compile, every other case must be refused for the right to wait it lacks.

#include <chrono>

#include "platform/pipewire/pipewire_connection.h"
#include "platform/pulse/pulse_connection.h"

using std::chrono::milliseconds;

// An entry point: its own thread takes the lock, which grants the right to wait.
inline void entryPoint(PaConnection& pulse, PwConnection& pipewire) {
  {
    PaConnection::Lock lock(pulse);
    (void)pulse.freshMirror();
  }
  PwConnection::Lock lock(pipewire);
  (void)pipewire.roundtrip(milliseconds(100));
}

// Marked as waiting: it may call what waits.
inline void waitsAndSaysSo(PaConnection& pulse) CAT_REQUIRES_RELEASING(loopLock) {
  (void)pulse.waitUntil([] { return true; }, milliseconds(100));
}

#if CASE == 1
// A loop callback holds the lock but not the right to wait.
inline void pulseCallback(PaConnection& pulse) {
  pulse.assertLocked();
  (void)pulse.freshMirror();  // fetches, and so waits
}
#elif CASE == 2
inline void pipewireListener(PwConnection& pipewire) {
  pipewire.assertLocked();
  (void)pipewire.roundtrip(milliseconds(100));
}
#elif CASE == 3
// Marked as needing the lock alone, yet it waits.
inline void waitsWithoutSaying(PaConnection& pulse) CAT_REQUIRES(loopLock) {
  (void)pulse.waitUntil([] { return true; }, milliseconds(100));
}
#elif CASE == 4
// A listener added from an entry point runs on the loop thread later, without the right.
inline void listenerThatWaits(PwConnection& pipewire) {
  PwConnection::Lock lock(pipewire);
  pipewire.addChangeListener([&pipewire] {
    pipewire.assertLocked();
    (void)pipewire.roundtrip(milliseconds(100));
  });
}
#endif
