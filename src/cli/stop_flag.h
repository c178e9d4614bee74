#pragma once
// The process-wide stop flag and the watchers that set it.

#include <signal.h>

#include <thread>
#include <utility>

#include "cli/thread_annotations.h"

class StopFlag {
 public:
  bool isStopped() const CAT_EXCLUDES(lock) {
    MutexLock guard(lock);
    return _stopped;
  }
  void stop() CAT_EXCLUDES(lock) {
    MutexLock guard(lock);
    _stopped = true;
  }

 private:
  mutable Mutex lock;
  bool _stopped CAT_GUARDED_BY(lock) = false;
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
