#pragma once
// A counting semaphore over a POSIX semaphore: the PCM writer sleeps in the kernel until a
// push or close() posts it, and a post made before the wait is counted, never lost.

#include <semaphore.h>

#include <cerrno>

class PcmSemaphore {
 public:
  PcmSemaphore() { sem_init(&sem_, 0, 0); }
  ~PcmSemaphore() { sem_destroy(&sem_); }
  PcmSemaphore(const PcmSemaphore&) = delete;
  PcmSemaphore& operator=(const PcmSemaphore&) = delete;

  void signal() { sem_post(&sem_); }  // at the count's limit a signal adds nothing, which is harmless

  // Returns once signalled, taking one count.
  void wait() {
    while (sem_wait(&sem_) != 0 && errno == EINTR) {
    }
  }

 private:
  sem_t sem_;
};
