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
  bool isStopped() const { return stopped_.load(std::memory_order_acquire); }
  // Sets the flag and wakes whoever waits.
  void stop() CAT_EXCLUDES(lock_) {
    {
      MutexLock guard(lock_);
      // Set under the lock, so a waiter that checked it cannot miss the wake-up.
      stopped_.store(true, std::memory_order_release);
    }
    changed_.notify_all();
  }

  // Records events other than a stop (a capture's source lost, say: one bit each) and wakes
  // whoever waits. They never set the flag; once noted they stay noted.
  void notify(std::uint32_t events) CAT_EXCLUDES(lock_) {
    {
      MutexLock guard(lock_);
      events_ |= events;
    }
    changed_.notify_all();
  }

  // What holds now, without waiting.
  Seen seen() const CAT_EXCLUDES(lock_) {
    MutexLock guard(lock_);
    return {stopped_.load(), events_};
  }
  // Blocks until the flag is set or an event is noted; returns at once when either already
  // holds, so nothing that happened before the call is missed.
  Seen wait() const CAT_EXCLUDES(lock_) {
    MutexLock guard(lock_);
    while (!stopped_.load() && events_ == 0) changed_.wait(lock_);
    return {stopped_.load(), events_};
  }
  // The same, giving up after the timeout.
  Seen waitFor(std::chrono::nanoseconds timeout) const CAT_EXCLUDES(lock_) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock guard(lock_);
    while (!stopped_.load() && events_ == 0) {
      if (changed_.wait_until(lock_, deadline) == std::cv_status::timeout) break;
    }
    return {stopped_.load(), events_};
  }

 private:
  mutable Mutex lock_;
  // Waits on lock_ itself (a Mutex is lockable), releasing it while it sleeps.
  mutable std::condition_variable_any changed_;
  // Written under lock_ (for the waiters), read without it too: whatever was written before
  // stop() is visible to whoever sees it set.
  std::atomic<bool> stopped_{false};
  std::uint32_t events_ CAT_GUARDED_BY(lock_) = 0;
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
  sigset_t saved_;
};

// Starts a detached thread that never receives SIGINT or SIGTERM.
template <typename Body>
void startBackgroundThread(Body&& body) {
  StopSignalsBlocked blocked;
  std::thread(std::forward<Body>(body)).detach();
}
