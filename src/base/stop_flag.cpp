#include "base/stop_flag.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

StopFlag& gStop = *new StopFlag;

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Linux discards a signal whose disposition is ignore, so the signals stay blocked in
// every thread and this one takes them with sigwait.
void signalWatcher() {
  const sigset_t set = stopSignals();
  for (;;) {
    int received = 0;
    if (sigwait(&set, &received) == 0) gStop.stop();
  }
}

void stdinWatcher() {
  char byte;
  while (!gStop.isStopped()) {
    const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
    if (got > 0) continue;  // what the host writes means nothing
    gStop.stop();
    return;
  }
}

}  // namespace

StopSignalsBlocked::StopSignalsBlocked() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, &saved_);
}

StopSignalsBlocked::~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

void startSignalAndStdinWatchers() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the main thread, and every thread it starts later
  std::thread(signalWatcher).detach();
  std::thread(stdinWatcher).detach();
}
