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
// What the pointer points at is guarded, the pointer itself is not.
#define CAT_PT_GUARDED_BY(mutex) CAT_THREAD_ANNOTATION(pt_guarded_by(mutex))
#define CAT_REQUIRES(...) CAT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define CAT_EXCLUDES(...) CAT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define CAT_ACQUIRE(...) CAT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define CAT_RELEASE(...) CAT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define CAT_TRY_ACQUIRE(...) CAT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// Code the lock's owner runs with it held, where the compiler cannot see it taken: a
// callback of a sound server's loop thread, which runs every callback under the loop's lock.
#define CAT_ASSERT_CAPABILITY(x) CAT_THREAD_ANNOTATION(assert_capability(x))
// The lock primitives themselves, whose acquiring the compiler cannot follow into the library.
#define CAT_NO_THREAD_SAFETY_ANALYSIS CAT_THREAD_ANNOTATION(no_thread_safety_analysis)

// The right to wait for a sound server: a second capability, which only the backends' entry
// points grant (a connection's Lock, taken by one of the program's own threads). A loop's
// callbacks and the listeners they run never hold it, so one that reaches a wait does not
// compile; nor does a function that waits without saying so.
class CAT_CAPABILITY("right to wait") WaitPermit {};
extern WaitPermit waitPermit;  // never defined: it only names the capability

// The lock held on entry and on return, and let go in between while the function waits, so
// that the loop's own callbacks (and listeners they run) run in the middle of the call: it
// needs the right to wait as well as the lock.
#define CAT_REQUIRES_RELEASING(...) CAT_REQUIRES(__VA_ARGS__, waitPermit)

class CAT_CAPABILITY("mutex") Mutex {
 public:
  void lock() CAT_ACQUIRE() { inner_.lock(); }
  void unlock() CAT_RELEASE() { inner_.unlock(); }
  bool try_lock() CAT_TRY_ACQUIRE(true) { return inner_.try_lock(); }

 private:
  std::mutex inner_;
};

// Holds a Mutex for its scope, like std::lock_guard.
class CAT_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) CAT_ACQUIRE(mutex) : held_(mutex) { held_.lock(); }
  ~MutexLock() CAT_RELEASE() { held_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& held_;
};
