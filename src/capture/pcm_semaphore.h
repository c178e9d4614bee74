#pragma once
// A counting semaphore over a POSIX semaphore, which wakes its waiter in the kernel at
// once. (libstdc++ 12's std::counting_semaphore spins and then sleeps in steps that, on a
// busy machine, wake the writer milliseconds after a signal instead of microseconds.)

#include <semaphore.h>

#include <cerrno>

class PcmSemaphore {
 public:
  PcmSemaphore() { sem_init(&sem, 0, 0); }
  ~PcmSemaphore() { sem_destroy(&sem); }
  PcmSemaphore(const PcmSemaphore&) = delete;
  PcmSemaphore& operator=(const PcmSemaphore&) = delete;

  void signal() { sem_post(&sem); }  // at the count's limit a signal adds nothing, which is harmless

  // Returns once signalled, taking one count; a count signalled earlier is never lost.
  void wait() {
    while (sem_wait(&sem) != 0 && errno == EINTR) {
    }
  }

 private:
  sem_t sem;
};
