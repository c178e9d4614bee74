#pragma once
// The server's registry, read into the mirror: globals as they come and go, the nodes,
// clients and metadata bound for what their globals do not tell (node state and formats,
// client properties, default targets and clock settings). Runs on the loop thread with the
// loop's lock held; every change bumps the generation and is told through the hooks.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/client_identity.h"
#include "platform/loop_lock.h"
#include "platform/pipewire/pipewire_mirror.h"

struct pw_registry;
struct pw_proxy;
struct spa_dict;
// A client whose process is to be read, with what the server reports of it; and what was read.
struct PwClientToIdentify {
  std::uint32_t id = 0;
  std::uint64_t revision = 0;
  ClientReport report;
};
struct PwClientIdentity {
  std::uint32_t id = 0;
  std::uint64_t revision = 0;
  std::optional<ClientProcess> process;
  bool application = false;
};
// Reads /proc for each (client_identity.h): with no lock held.
std::vector<PwClientIdentity> identifyClients(const std::vector<PwClientToIdentify>& clients);

// What the registry tells its owner (the connection), on the loop thread.
struct PwRegistryHooks {
  std::function<void()> changed;      // the mirror changed
  std::function<void()> requestSent;  // a request whose answer the next round trip waits for
};

class PwRegistry {
 public:
  PwRegistry(PwRegistryHooks hooks, pw_registry* registry);
  ~PwRegistry();
  PwRegistry(const PwRegistry&) = delete;
  PwRegistry& operator=(const PwRegistry&) = delete;

  const PwMirror& mirror() const CAT_REQUIRES(loopLock) { return mirror_; }
  std::uint64_t generation() const CAT_REQUIRES(loopLock) { return generation_; }
  void destroyGlobal(std::uint32_t id) CAT_REQUIRES(loopLock);
  // The properties of the server's core info (its default clock rate).
  void coreInfo(const spa_dict* dict) CAT_REQUIRES(loopLock);
  // The clients whose latest properties are not identified yet.
  bool hasClientsToIdentify() const CAT_REQUIRES(loopLock);
  std::vector<PwClientToIdentify> clientsToIdentify() const CAT_REQUIRES(loopLock);
  // Takes what was read; a client gone or changed since keeps waiting. True when the mirror
  // changed (its generation moves on).
  bool identified(const std::vector<PwClientIdentity>& identities) CAT_REQUIRES(loopLock);
  // The bound "default" metadata, or nullptr.
  pw_proxy* defaultMetadata() const CAT_REQUIRES(loopLock) { return defaultMetadata_; }

 private:
  struct Bound;
  struct Events;

  void onGlobal(std::uint32_t id, const char* type, const spa_dict* dict) CAT_REQUIRES(loopLock);
  void onGlobalRemoved(std::uint32_t id) CAT_REQUIRES(loopLock);
  // Binds a global and listens to the object's events (pw_node_events and the like).
  Bound* bind(std::uint32_t id, const char* type, std::uint32_t version, const void* events) CAT_REQUIRES(loopLock);
  void changed() CAT_REQUIRES(loopLock);

  PwRegistryHooks hooks_;
  pw_registry* registry_;
  std::unique_ptr<Events> events_;
  std::map<std::uint32_t, std::unique_ptr<Bound>> bound_ CAT_GUARDED_BY(loopLock);
  pw_proxy* defaultMetadata_ CAT_GUARDED_BY(loopLock) = nullptr;
  PwMirror mirror_ CAT_GUARDED_BY(loopLock);
  std::uint64_t generation_ CAT_GUARDED_BY(loopLock) = 0;
};
