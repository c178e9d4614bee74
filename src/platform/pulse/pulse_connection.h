#pragma once
// One connection to a PulseAudio server, run by libpulse's threaded main loop, with a
// mirror of the server's objects fetched again whenever the server reports a change.
// Callers on other threads hold the loop's lock (PaConnection::Lock) while they read the
// mirror or make requests; the loop's own callbacks run with it held and cannot wait (they
// lack the right to wait, waitPermit, which the compiler checks).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/thread_annotations.h"
#include "platform/loop_lock.h"
#include "platform/pulse/pulse_mirror.h"
#include "platform/pulse/pulse_objects.h"

struct pa_threaded_mainloop;
struct pa_context;

class PaConnection {
 public:
  // Connects to the server named by the environment, never starting one; nullptr when none
  // answers within the timeout. Threads it starts never take SIGINT or SIGTERM. Without
  // forStreams the connection makes no stream, and shares no memory with the server.
  static PaConnection* connect(std::chrono::milliseconds timeout, bool forStreams = true);
  ~PaConnection();
  PaConnection(const PaConnection&) = delete;
  PaConnection& operator=(const PaConnection&) = delete;

  class CAT_SCOPED_CAPABILITY Lock {
   public:
    explicit Lock(PaConnection& connection) CAT_ACQUIRE(loopLock, waitPermit);
    ~Lock() CAT_RELEASE(loopLock, waitPermit);
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    PaConnection& connection_;
  };
  // The same as a Lock's scope, for the shared core's table of operations.
  void lock() CAT_ACQUIRE(loopLock, waitPermit);
  void unlock() CAT_RELEASE(loopLock, waitPermit);

  // For the loop's callbacks and the listeners they run: they hold the lock, which the loop
  // took before it called them.
  void assertLocked() const CAT_ASSERT_CAPABILITY(loopLock) {}

  // Everything below: with the lock held, and (except where said) not on the loop thread.
  // What waits for the server's answer lets the lock go meanwhile: the loop's callbacks and
  // the listeners they run come in between.
  bool isConnected() const CAT_REQUIRES(loopLock);
  // The server as it is now: fetched when it has changed since the last fetch.
  const PaMirror& freshMirror() CAT_REQUIRES_RELEASING(loopLock);
  // The server as the last fetch found it, whatever changed since.
  const PaMirror& lastMirror() CAT_REQUIRES(loopLock) { return mirror_; }
  // Counts the fetches of the mirror: what is computed from one stays good while it is the same.
  std::uint64_t generation() const CAT_REQUIRES(loopLock) { return generation_; }
  std::uint32_t ownClientIndex() const CAT_REQUIRES(loopLock) { return ownClient_; }
  // What this connection's users found of the server's clients (its own lock, no loop's).
  PaClientIdentities& clientIdentities() { return clientIdentities_; }

  // The module's index, absent when the server refused it or did not answer in time.
  std::optional<std::uint32_t> loadModule(const std::string& name, const std::string& arguments)
      CAT_REQUIRES_RELEASING(loopLock);
  bool unloadModule(std::uint32_t index) CAT_REQUIRES_RELEASING(loopLock);
  bool moveSinkInput(std::uint32_t input, const std::string& sinkName) CAT_REQUIRES_RELEASING(loopLock);
  // error: the server's PA_ERR_ code when it refused, 0 when it did not answer.
  bool moveSourceOutput(std::uint32_t output, const std::string& sourceName, int* error)
      CAT_REQUIRES_RELEASING(loopLock);
  // Suspends the sink and resumes it: a null sink then renders from now on, at the latency
  // its streams ask for, instead of finishing the long block it rendered ahead while idle.
  bool restartSink(const std::string& sinkName) CAT_REQUIRES_RELEASING(loopLock);
  // Deletes the stream memory's entry of this name (module-stream-restore's, where the server
  // has it); false when there is none to delete, or no such memory.
  bool forgetStreamMemory(const std::string& name) CAT_REQUIRES_RELEASING(loopLock);

  // Waits until done() holds, looking again after every event of the loop; false on
  // timeout or when the connection is lost.
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) CAT_REQUIRES_RELEASING(loopLock);
  // Runs body with the lock let go, for work that must not hold up the loop (reading /proc);
  // body touches nothing the lock guards.
  void withoutLock(const std::function<void()>& body) CAT_REQUIRES_RELEASING(loopLock);
  // Wakes every waiter (from any thread holding the lock, the loop's callbacks included).
  void wake() CAT_REQUIRES(loopLock);
  // Waits for the next wake, however long it takes (for a thread that only reacts).
  void waitForEvent() CAT_REQUIRES_RELEASING(loopLock);

  // Called on the loop thread for every sink input that appears or changes (one a user moved).
  void setSinkInputListener(std::function<void(std::uint32_t)> listener) CAT_REQUIRES(loopLock) {
    sinkInputListener_ = std::move(listener);
  }
  // Called on the loop thread for every source that goes away.
  void setSourceRemovedListener(std::function<void(std::uint32_t)> listener) CAT_REQUIRES(loopLock) {
    sourceRemovedListener_ = std::move(listener);
  }
  // Called on the loop thread once, when the connection fails or ends (the server died).
  void setLostListener(std::function<void()> listener) CAT_REQUIRES(loopLock) { lostListener_ = std::move(listener); }
  // Called after every mirror fetched, by the thread that fetched it.
  void setMirrorListener(std::function<void(const PaMirror&)> listener) CAT_REQUIRES(loopLock) {
    mirrorListener_ = std::move(listener);
  }

  pa_context* context() const CAT_REQUIRES(loopLock) { return context_; }

 private:
  PaConnection() = default;
  struct Fetch;
  bool start(std::chrono::milliseconds timeout, bool forStreams);
  bool fetch() CAT_REQUIRES_RELEASING(loopLock);
  static void onState(pa_context* context, void* data);
  struct Events;
  void serverEvent(int type, std::uint32_t index) CAT_REQUIRES(loopLock);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::uint32_t ownClient_ = kPaNoIndex;
  PaMirror mirror_ CAT_GUARDED_BY(loopLock);
  PaClientIdentities clientIdentities_;
  std::uint64_t changes_ CAT_GUARDED_BY(loopLock) = 1;  // counts the server's change events
  std::uint64_t fetchedAt_ CAT_GUARDED_BY(loopLock) = 0;
  std::uint64_t generation_ CAT_GUARDED_BY(loopLock) = 0;
  std::function<void(std::uint32_t)> sinkInputListener_ CAT_GUARDED_BY(loopLock);
  std::function<void(std::uint32_t)> sourceRemovedListener_ CAT_GUARDED_BY(loopLock);
  std::function<void()> lostListener_ CAT_GUARDED_BY(loopLock);
  std::function<void(const PaMirror&)> mirrorListener_ CAT_GUARDED_BY(loopLock);
  bool lost_ CAT_GUARDED_BY(loopLock) = false;
};
