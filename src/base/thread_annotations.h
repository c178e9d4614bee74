#pragma once
// Lock rules the compiler checks: clang's -Wthread-safety reads these attributes (GCC
// ignores them). libstdc++'s std::mutex carries none, so the locks that are annotated are a
// Mutex and a MutexLock of our own, thin over std::mutex.

#include <mutex>

#if defined(__clang__)
#define CAT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CAT_THREAD_ANNOTATION(x)
#endif

#define CAT_CAPABILITY(name) CAT_THREAD_ANNOTATION(capability(name))
#define CAT_SCOPED_CAPABILITY CAT_THREAD_ANNOTATION(scoped_lockable)
#define CAT_GUARDED_BY(mutex) CAT_THREAD_ANNOTATION(guarded_by(mutex))
#define CAT_REQUIRES(...) CAT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define CAT_EXCLUDES(...) CAT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define CAT_ACQUIRE(...) CAT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define CAT_RELEASE(...) CAT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define CAT_TRY_ACQUIRE(...) CAT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

class CAT_CAPABILITY("mutex") Mutex {
 public:
  void lock() CAT_ACQUIRE() { inner.lock(); }
  void unlock() CAT_RELEASE() { inner.unlock(); }
  bool try_lock() CAT_TRY_ACQUIRE(true) { return inner.try_lock(); }

 private:
  std::mutex inner;
};

// Holds a Mutex for its scope, like std::lock_guard.
class CAT_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) CAT_ACQUIRE(mutex) : held(mutex) { held.lock(); }
  ~MutexLock() CAT_RELEASE() { held.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& held;
};
