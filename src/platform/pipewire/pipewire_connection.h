#pragma once
// One connection to the PipeWire server, run by a thread loop: the loop's lock, round trips
// and waits, the objects the connection makes, writes to the default metadata, and the
// listeners told of every change of the graph. The registry (pipewire_registry.h) keeps the
// mirror of the graph current on the loop thread.
//
// Callers on other threads hold the loop's lock (PwConnection::Lock) while they read
// the mirror or make requests; the loop's own callbacks run with it held.
//
// The backend's pw_*_events tables are filled field by field in an immediately-invoked
// lambda rather than with designated initializers, which GCC 12 flags under
// -Wmissing-field-initializers when the later fields are left out.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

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
  ~PwCreatedObject();  // loop lock held
  PwCreatedObject(const PwCreatedObject&) = delete;
  PwCreatedObject& operator=(const PwCreatedObject&) = delete;

  // The global id once the server has made the object; 0 until then.
  std::uint32_t globalId() const { return globalId_; }
  // The server refused or removed the object.
  bool failed() const { return failed_; }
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
  // realtime: the data thread runs at the priority the graph expects of its nodes (for a
  // capture; a listing has no use for it, and asking for it may cost a D-Bus call).
  static PwConnection* connect(std::chrono::milliseconds timeout, bool realtime);
  ~PwConnection();
  PwConnection(const PwConnection&) = delete;
  PwConnection& operator=(const PwConnection&) = delete;

  class Lock {
   public:
    explicit Lock(PwConnection& connection);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    PwConnection& connection_;
  };

  // Everything below: with the lock held.
  const PwMirror& mirror() const;
  // Changes with every change of the mirror: what is computed from the mirror stays good
  // while it holds.
  std::uint64_t generation() const;
  bool isConnected() const { return connected_; }

  // Waits until the server has answered every request sent so far, and those the answers
  // led to (binding new objects, reading their formats).
  bool roundtrip(std::chrono::milliseconds timeout);
  // Waits until done() holds, checking after every change of the graph; false on timeout.
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // Listeners run on the loop thread after every change of the mirror, in the order they
  // were added. A listener may remove itself or others while it runs.
  using ListenerId = std::uint64_t;
  ListenerId addChangeListener(std::function<void()> listener);
  void removeChangeListener(ListenerId id);
  // Listeners run once on the loop thread when the connection to the server is lost (the
  // server died or dropped us): nothing sent afterwards is answered.
  ListenerId addLostListener(std::function<void()> listener);
  void removeLostListener(ListenerId id);
  // Tells the lost listeners that the server no longer serves us although the connection
  // stands (a capture stream that could not be made to deliver again).
  void serviceFailed();

  pw_core* core() const { return core_; }

  // Makes an object through a server factory ("adapter", "link-factory").
  std::unique_ptr<PwCreatedObject> createObject(const char* factory, const char* type, std::uint32_t version,
                                                const spa_dict& props);
  // A link between two ports. Without linger it goes when our connection goes; with it, it
  // stays after we have gone (a route handed back to the session).
  std::unique_ptr<PwCreatedObject> createLink(const PwPort& from, const PwPort& to, bool linger = false);
  // Removes a global the connection may destroy.
  void destroyGlobal(std::uint32_t id);
  // Sets (value non-null) or clears a key of the "default" metadata; false when there is none.
  bool setDefaultMetadata(std::uint32_t subject, const char* key, const char* type, const char* value);

  // Wakes waiters; for the loop thread's own listeners.
  void notifyChanged();
  // Runs the change listeners (and wakes waiters) again at `when`, or at an earlier time
  // already asked for: for rules about a state that must not last.
  void recheckAt(std::chrono::steady_clock::time_point when);

 private:
  PwConnection() = default;
  struct Events;
  // On the loop thread: the mirror changed (listeners, then waiters); the server went away.
  void changed();
  void lost();

  bool start(std::chrono::milliseconds timeout, bool realtime);

  static void onRecheck(void* data, std::uint64_t expirations);

  pw_thread_loop* loop_ = nullptr;
  spa_source* recheck_ = nullptr;
  std::chrono::steady_clock::time_point recheckDue_{};  // epoch while none is armed
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  std::unique_ptr<Events> events_;
  std::unique_ptr<PwRegistry> registry_;
  std::map<ListenerId, std::function<void()>> listeners_;
  std::map<ListenerId, std::function<void()>> lostListeners_;
  ListenerId nextListener_ = 1;
  bool connected_ = false;
  int pendingSync_ = -1;
  bool syncDone_ = false;
  std::uint64_t requests_ = 0;
};
