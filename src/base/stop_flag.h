#pragma once
// The process-wide stop flag and the watchers that set it.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <thread>
#include <utility>

#include "base/thread_annotations.h"

class StopFlag {
 public:
  // What a waiter saw when it woke.
  struct Seen {
    bool stopped = false;
    std::uint32_t events = 0;
    bool any() const { return stopped || events != 0; }
  };

  // Lock-free, so the audio thread may ask once a cycle.
  bool isStopped() const { return _stopped.load(std::memory_order_acquire); }
  // Sets the flag and wakes whoever waits.
  void stop() CAT_EXCLUDES(lock) {
    {
      MutexLock guard(lock);
      // Set under the lock, so a waiter that checked it cannot miss the wake-up.
      _stopped.store(true, std::memory_order_release);
    }
    changed.notify_all();
  }

  // Records events other than a stop (a capture's source lost, say: one bit each) and wakes
  // whoever waits. They never set the flag; once noted they stay noted.
  void notify(std::uint32_t events) CAT_EXCLUDES(lock) {
    {
      MutexLock guard(lock);
      _events |= events;
    }
    changed.notify_all();
  }

  // What holds now, without waiting.
  Seen seen() const CAT_EXCLUDES(lock) {
    MutexLock guard(lock);
    return {_stopped.load(), _events};
  }
  // Blocks until the flag is set or an event is noted; returns at once when either already
  // holds, so nothing that happened before the call is missed.
  Seen wait() const CAT_EXCLUDES(lock) {
    MutexLock guard(lock);
    while (!_stopped.load() && _events == 0) changed.wait(lock);
    return {_stopped.load(), _events};
  }
  // The same, giving up after the timeout.
  Seen waitFor(std::chrono::nanoseconds timeout) const CAT_EXCLUDES(lock) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock guard(lock);
    while (!_stopped.load() && _events == 0) {
      if (changed.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    return {_stopped.load(), _events};
  }

 private:
  mutable Mutex lock;
  // Waits on lock itself (a Mutex is lockable), releasing it while it sleeps.
  mutable std::condition_variable_any changed;
  // Written under lock (for the waiters), read without it too: whatever was written before
  // stop() is visible to whoever sees it set.
  std::atomic<bool> _stopped{false};
  std::uint32_t _events CAT_GUARDED_BY(lock) = 0;
};

// Never destroyed: threads that are never joined may still read it while the process exits.
extern StopFlag& gStop;

// Once per process, first thing in a capture mode: SIGINT, SIGTERM and end of file on
// standard input set gStop from ordinary threads; SIGPIPE is ignored.
void startSignalAndStdinWatchers();

// Blocks SIGINT and SIGTERM in the calling thread for its lifetime, so that a thread
// started meanwhile inherits the blocked mask and never takes a stop signal.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked();
  ~StopSignalsBlocked();
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

 private:
  sigset_t saved;
};

// Starts a detached thread that never receives SIGINT or SIGTERM.
template <typename Body>
void startBackgroundThread(Body&& body) {
  StopSignalsBlocked blocked;
  std::thread(std::forward<Body>(body)).detach();
}
