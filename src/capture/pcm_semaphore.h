#pragma once
// A counting semaphore with a deadline wait, over a POSIX semaphore. On a busy machine
// libstdc++ 12's std::counting_semaphore::try_acquire_for turns its spin into sleeps of
// up to half the time already waited, and then wakes the writer milliseconds after a
// signal instead of microseconds.

#include <semaphore.h>
#include <time.h>

#include <cerrno>
#include <chrono>

class PcmSemaphore {
 public:
  PcmSemaphore() { sem_init(&sem, 0, 0); }
  ~PcmSemaphore() { sem_destroy(&sem); }
  PcmSemaphore(const PcmSemaphore&) = delete;
  PcmSemaphore& operator=(const PcmSemaphore&) = delete;

  void signal() { sem_post(&sem); }  // at the count's limit a signal adds nothing, which is harmless

  // Returns once signalled (taking one count) or once the timeout has passed.
  void waitFor(std::chrono::nanoseconds timeout) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const auto total = std::chrono::nanoseconds(deadline.tv_nsec) + timeout;
    deadline.tv_sec += time_t(std::chrono::duration_cast<std::chrono::seconds>(total).count());
    deadline.tv_nsec = long((total % std::chrono::seconds(1)).count());
    while (sem_clockwait(&sem, CLOCK_MONOTONIC, &deadline) != 0 && errno == EINTR) {
    }
  }

 private:
  sem_t sem;
};
