#pragma once
// One connection to the PipeWire server, run by a thread loop, and the mirror of the graph
// that the loop keeps current from registry events. Callers on other threads hold the
// loop's lock (PipewireGraph::Lock) while they read the mirror or make requests; the
// loop's own callbacks run with it held.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/pipewire/pipewire_mirror.h"

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_registry;
struct pw_proxy;
struct spa_dict;

class PipewireGraph;

// An object that our connection made on the server (a node, a link). With object.linger
// false it goes when the connection goes; destroying it here removes it at once.
class PwCreatedObject {
 public:
  PwCreatedObject(PipewireGraph& graph, pw_proxy* proxy);
  ~PwCreatedObject();  // loop lock held
  PwCreatedObject(const PwCreatedObject&) = delete;
  PwCreatedObject& operator=(const PwCreatedObject&) = delete;

  // The global id once the server has made the object; 0 until then.
  std::uint32_t globalId() const { return globalId_; }
  // The server refused or removed the object.
  bool failed() const { return failed_; }

 private:
  struct Listener;
  PipewireGraph& graph_;
  pw_proxy* proxy_;
  std::unique_ptr<Listener> listener_;
  std::uint32_t globalId_ = 0;
  bool failed_ = false;
  friend struct Listener;
};

class PipewireGraph {
 public:
  // Connects to the server named by the environment and mirrors its graph; nullptr when no
  // server answers within the timeout. Threads it starts never take SIGINT or SIGTERM.
  static PipewireGraph* connect(std::chrono::milliseconds timeout);
  ~PipewireGraph();
  PipewireGraph(const PipewireGraph&) = delete;
  PipewireGraph& operator=(const PipewireGraph&) = delete;

  class Lock {
   public:
    explicit Lock(PipewireGraph& graph);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    PipewireGraph& graph_;
  };

  // Everything below: with the lock held.
  const PwGraphMirror& mirror() const { return mirror_; }
  bool isConnected() const { return connected_; }

  // Waits until the server has answered every request sent so far, and those the answers
  // led to (binding new objects, reading their formats).
  bool roundtrip(std::chrono::milliseconds timeout);
  // Waits until done() holds, checking after every change of the graph; false on timeout.
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // Called on the loop thread after every change of the mirror.
  void setChangeListener(std::function<void()> listener) { changeListener_ = std::move(listener); }

  pw_core* core() const { return core_; }
  pw_context* context() const { return context_; }

  // Makes an object through a server factory ("adapter", "link-factory").
  std::unique_ptr<PwCreatedObject> createObject(const char* factory, const char* type, std::uint32_t version,
                                                const spa_dict& props);
  // Removes a global the connection may destroy.
  void destroyGlobal(std::uint32_t id);
  // Sets (value non-null) or clears a key of the "default" metadata; false when there is none.
  bool setDefaultMetadata(std::uint32_t subject, const char* key, const char* type, const char* value);

  // Wakes waiters; for the loop thread's own listeners.
  void notifyChanged();

 private:
  PipewireGraph() = default;
  struct Bound;
  struct Events;

  bool start(std::chrono::milliseconds timeout);
  void changed();
  void onGlobal(std::uint32_t id, const char* type, const spa_dict* props);
  void onGlobalRemoved(std::uint32_t id);
  void bindNode(std::uint32_t id);
  void bindClient(std::uint32_t id);
  void bindMetadata(std::uint32_t id, const std::string& name);

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  std::unique_ptr<Events> events_;
  std::map<std::uint32_t, std::unique_ptr<Bound>> bound_;
  pw_proxy* defaultMetadata_ = nullptr;
  PwGraphMirror mirror_;
  std::function<void()> changeListener_;
  bool connected_ = false;
  int pendingSync_ = -1;
  bool syncDone_ = false;
  std::uint64_t requests_ = 0;
  friend class PwCreatedObject;
};
