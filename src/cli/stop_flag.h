#pragma once
// The process-wide stop flag and the watchers that set it.

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

class StopFlag {
 public:
  // What a waiter saw when it woke.
  struct Seen {
    bool stopped = false;
    std::uint32_t events = 0;
    bool any() const { return stopped || events != 0; }
  };

  bool isStopped() const {
    std::lock_guard guard(lock);
    return _stopped;
  }
  // Sets the flag and wakes whoever waits.
  void stop() {
    {
      std::lock_guard guard(lock);
      _stopped = true;
    }
    changed.notify_all();
  }

  // Records events other than a stop (a capture's source lost, say: one bit each) and wakes
  // whoever waits. They never set the flag; once noted they stay noted.
  void notify(std::uint32_t events) {
    {
      std::lock_guard guard(lock);
      _events |= events;
    }
    changed.notify_all();
  }

  // What holds now, without waiting.
  Seen seen() const {
    std::lock_guard guard(lock);
    return {_stopped, _events};
  }
  // Blocks until the flag is set or an event is noted; returns at once when either already
  // holds, so nothing that happened before the call is missed.
  Seen wait() const {
    std::unique_lock guard(lock);
    changed.wait(guard, [this] { return _stopped || _events != 0; });
    return {_stopped, _events};
  }
  // The same, giving up after the timeout.
  Seen waitFor(std::chrono::nanoseconds timeout) const {
    std::unique_lock guard(lock);
    changed.wait_for(guard, timeout, [this] { return _stopped || _events != 0; });
    return {_stopped, _events};
  }

 private:
  mutable std::mutex lock;
  mutable std::condition_variable changed;
  bool _stopped = false;
  std::uint32_t _events = 0;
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
