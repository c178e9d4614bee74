#pragma once
// One connection to the PipeWire server, run by a thread loop: the loop's lock, round trips
// and waits, the objects the connection makes, writes to the default metadata, and the
// listeners told of every change of the graph. The registry (pipewire_registry.h) keeps the
// mirror of the graph current on the loop thread.
//
// Callers on other threads hold the loop's lock (PwConnection::Lock) while they read the
// mirror or make requests; the loop's own callbacks run with it held and say so
// (assertLocked), so that the compiler checks every use (loopLock).
//
// The backend's pw_*_events tables are filled field by field in an immediately-invoked
// lambda rather than with designated initializers, which GCC 12 flags under
// -Wmissing-field-initializers when the later fields are left out.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "base/thread_annotations.h"
#include "platform/loop_lock.h"
#include "platform/pipewire/pipewire_mirror.h"

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_proxy;
struct spa_dict;
struct spa_source;

class PwConnection;
class PwRegistry;

// An object that our connection made on the server (a node, a link). With object.linger
// false it goes when the connection goes; destroying it here removes it at once.
class PwCreatedObject {
 public:
  // isLink: follow the link's state too.
  PwCreatedObject(PwConnection& connection, pw_proxy* proxy, bool isLink);
  ~PwCreatedObject() CAT_REQUIRES(loopLock);
  PwCreatedObject(const PwCreatedObject&) = delete;
  PwCreatedObject& operator=(const PwCreatedObject&) = delete;

  // The global id once the server has made the object; 0 until then.
  std::uint32_t globalId() const { return globalId_; }
  // The server refused or removed the object.
  bool failed() const { return failed_; }
  // The server refused it for want of permission (a sandboxed client's access rules).
  bool refused() const { return refused_; }
  // Leaves a lingering object (object.linger true) on the server when this goes.
  void keep() { kept_ = true; }

  // A link only: whether the server reports it active (carrying buffers), whether it ever
  // was, and since when its state is what it is (since it was made, while the server has
  // reported none).
  bool linkActive() const { return linkActive_; }
  bool linkWasActive() const { return linkWasActive_; }
  std::chrono::steady_clock::time_point linkStateSince() const { return linkStateSince_; }

 private:
  struct Listener;
  PwConnection& connection_;
  pw_proxy* proxy_;
  std::unique_ptr<Listener> listener_;
  std::uint32_t globalId_ = 0;
  bool failed_ = false;
  bool refused_ = false;
  bool kept_ = false;
  bool linkActive_ = false;
  bool linkWasActive_ = false;
  std::chrono::steady_clock::time_point linkStateSince_ = std::chrono::steady_clock::now();
  friend struct Listener;
};

class PwConnection {
 public:
  // Connects to the server named by the environment and mirrors its graph; nullptr when no
  // server answers within the timeout. Threads it starts never take SIGINT or SIGTERM.
  // forCapture: the client configuration's modules for streams, and a data thread at the
  // priority the graph expects of its nodes. Without it (a listing) the connection has the
  // protocol and the metadata interface alone, and no real time, which may cost a D-Bus call.
  static PwConnection* connect(std::chrono::milliseconds timeout, bool forCapture);
  ~PwConnection();
  PwConnection(const PwConnection&) = delete;
  PwConnection& operator=(const PwConnection&) = delete;

  class CAT_SCOPED_CAPABILITY Lock {
   public:
    explicit Lock(PwConnection& connection) CAT_ACQUIRE(loopLock, waitPermit);
    ~Lock() CAT_RELEASE(loopLock, waitPermit);
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    PwConnection& connection_;
  };
  // The same as a Lock's scope, for the shared core's table of operations.
  void lock() CAT_ACQUIRE(loopLock, waitPermit);
  void unlock() CAT_RELEASE(loopLock, waitPermit);

  // For the loop's callbacks and the listeners they run: they hold the lock, which the loop
  // took before it called them.
  void assertLocked() const CAT_ASSERT_CAPABILITY(loopLock) { assertLoopLocked(); }

  // Everything below: with the lock held.
  const PwMirror& mirror() const CAT_REQUIRES(loopLock);
  // Changes with every change of the mirror: what is computed from the mirror stays good
  // while it holds.
  std::uint64_t generation() const CAT_REQUIRES(loopLock);
  bool isConnected() const CAT_REQUIRES(loopLock) { return connected_; }

  // Waits until the server has answered every request sent so far, and those the answers
  // led to (binding new objects, reading their formats). Lets the lock go while it waits:
  // the listeners run meanwhile.
  bool roundtrip(std::chrono::milliseconds timeout) CAT_REQUIRES_RELEASING(loopLock);
  // Waits until done() holds, checking after every change of the graph; false on timeout.
  // Lets the lock go while it waits: the listeners run meanwhile.
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) CAT_REQUIRES_RELEASING(loopLock);

  // Listeners run on the loop thread after every change of the mirror, in the order they
  // were added. A listener may remove itself or others while it runs.
  using ListenerId = std::uint64_t;
  ListenerId addChangeListener(std::function<void()> listener) CAT_REQUIRES(loopLock);
  void removeChangeListener(ListenerId id) CAT_REQUIRES(loopLock);
  // Listeners run once on the loop thread when the connection to the server is lost (the
  // server died or dropped us): nothing sent afterwards is answered.
  ListenerId addLostListener(std::function<void()> listener) CAT_REQUIRES(loopLock);
  void removeLostListener(ListenerId id) CAT_REQUIRES(loopLock);
  // Tells the lost listeners that the server no longer serves us although the connection
  // stands (a capture stream that could not be made to deliver again).
  void serviceFailed() CAT_REQUIRES(loopLock);

  pw_core* core() const CAT_REQUIRES(loopLock) { return core_; }

  // Makes an object through a server factory ("adapter", "link-factory").
  std::unique_ptr<PwCreatedObject> createObject(const char* factory, const char* type, std::uint32_t version,
                                                const spa_dict& props) CAT_REQUIRES(loopLock);
  // A link between two ports. Without linger it goes when our connection goes; with it, it
  // stays after we have gone (a route handed back to the session).
  std::unique_ptr<PwCreatedObject> createLink(const PwPort& from, const PwPort& to, bool linger = false)
      CAT_REQUIRES(loopLock);
  // Removes a global the connection may destroy.
  void destroyGlobal(std::uint32_t id) CAT_REQUIRES(loopLock);
  // Sets (value non-null) or clears a key of the "default" metadata; false when there is none.
  bool setDefaultMetadata(std::uint32_t subject, const char* key, const char* type, const char* value)
      CAT_REQUIRES(loopLock);
  // The server has refused a write of the "default" metadata (moving streams), or an object
  // we asked it to make (a link), for want of permission: the session manager's access
  // rules for a sandboxed client.
  bool metadataWriteRefused() const CAT_REQUIRES(loopLock) { return metadataRefused_; }
  bool anythingRefused() const CAT_REQUIRES(loopLock) { return metadataRefused_ || objectRefused_; }
  void noteObjectRefused() CAT_REQUIRES(loopLock) { objectRefused_ = true; }
  // Whether the server lets this client write the "default" metadata: a write that changes
  // nothing (clearing a key no one sets on the core), and the server's answer.
  bool mayWriteMetadata(std::chrono::milliseconds timeout) CAT_REQUIRES_RELEASING(loopLock);

  // Whether every client's process has been read for its latest properties: /proc is read
  // off the loop, on a thread of the connection's own, and the mirror changes once it has.
  bool clientsIdentified() const CAT_REQUIRES(loopLock);

  // Wakes waiters; for the loop thread's own listeners.
  void notifyChanged() CAT_REQUIRES(loopLock);
  // Runs the change listeners (and wakes waiters) again at `when`, or at an earlier time
  // already asked for: for rules about a state that must not last.
  void recheckAt(std::chrono::steady_clock::time_point when) CAT_REQUIRES(loopLock);

 private:
  PwConnection() = default;
  struct Events;
  // On the loop thread: the mirror changed (listeners, then waiters); the server went away.
  void changed() CAT_REQUIRES(loopLock);
  void lost() CAT_REQUIRES(loopLock);

  bool start(std::chrono::milliseconds timeout, bool forCapture);
  // The identifier thread: reads /proc for the clients that need it, with the lock let go.
  void identifyClientsUntilQuit() CAT_EXCLUDES(loopLock);

  static void onRecheck(void* data, std::uint64_t expirations);

  pw_thread_loop* loop_ = nullptr;
  spa_source* recheck_ = nullptr;
  std::chrono::steady_clock::time_point recheckDue_ CAT_GUARDED_BY(loopLock){};  // epoch while none is armed
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  std::unique_ptr<Events> events_;
  std::unique_ptr<PwRegistry> registry_;
  std::map<ListenerId, std::function<void()>> listeners_ CAT_GUARDED_BY(loopLock);
  std::map<ListenerId, std::function<void()>> lostListeners_ CAT_GUARDED_BY(loopLock);
  ListenerId nextListener_ CAT_GUARDED_BY(loopLock) = 1;
  bool connected_ CAT_GUARDED_BY(loopLock) = false;
  bool metadataRefused_ CAT_GUARDED_BY(loopLock) = false;
  bool objectRefused_ CAT_GUARDED_BY(loopLock) = false;
  int pendingSync_ CAT_GUARDED_BY(loopLock) = -1;
  bool syncDone_ CAT_GUARDED_BY(loopLock) = false;
  std::uint64_t requests_ CAT_GUARDED_BY(loopLock) = 0;
  bool identifierRunning_ CAT_GUARDED_BY(loopLock) = false;
  bool identifierQuit_ CAT_GUARDED_BY(loopLock) = false;
};
