#pragma once
// The PipeWire loop's lock as the compiler checks it: one capability for the loop of the
// connection (a process runs one), taken by PwConnection::Lock and held in the loop's own
// callbacks, which say so.

#include "base/thread_annotations.h"

class CAT_CAPABILITY("PipeWire loop lock") PwLoopLock {};
extern PwLoopLock pwLoopLock;  // never defined: it only names the capability

// For the loop's callbacks and the listeners they run: the loop took the lock before it
// called them.
inline void assertPwLoopLocked() CAT_ASSERT_CAPABILITY(pwLoopLock) {}
