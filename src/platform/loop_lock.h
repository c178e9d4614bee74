#pragma once
// A sound server's loop lock as the compiler checks it: one capability for whichever backend
// runs (a process talks to one server), taken by its connection's Lock and held in the loop's
// own callbacks, which say so. The shared core (backend_core.h) and the backends name the
// same lock.

#include "base/thread_annotations.h"

class CAT_CAPABILITY("sound server loop lock") LoopLock {};
extern LoopLock loopLock;  // never defined: it only names the capability

// For the loop's callbacks and the listeners they run: the loop took the lock before it
// called them.
inline void assertLoopLocked() CAT_ASSERT_CAPABILITY(loopLock) {}
