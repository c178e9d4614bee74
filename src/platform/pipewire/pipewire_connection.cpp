#include "platform/pipewire/pipewire_connection.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/impl-module.h>
#include <pipewire/pipewire.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/stop_flag.h"
#include "platform/pipewire/pipewire_registry.h"

namespace {

// What the server answers a request that the client's permissions do not allow.
bool isRefusal(int res) { return res == -EACCES || res == -EPERM; }

// A listing makes no streams and no devices: of the client configuration's modules it needs
// the protocol and the metadata interface alone (loading the others took ~0.6 ms of its ~4).
bool loadListingModules(pw_context* context) {
  for (const char* module : {"libpipewire-module-protocol-native", "libpipewire-module-metadata"})
    if (!pw_context_load_module(context, module, nullptr, nullptr)) return false;
  return true;
}

}  // namespace

// ---- objects we made -------------------------------------------------------------------

struct PwCreatedObject::Listener {
  PwCreatedObject* owner;
  spa_hook hook{};
  spa_hook linkHook{};
  bool isLink = false;

  static void onBound(void* data, std::uint32_t id) {
    auto* self = static_cast<Listener*>(data)->owner;
    self->connection_.assertLocked();
    self->globalId_ = id;
    self->connection_.notifyChanged();
  }
  static void onRemoved(void* data) {
    auto* self = static_cast<Listener*>(data)->owner;
    self->connection_.assertLocked();
    self->failed_ = true;
    self->connection_.notifyChanged();
  }
  static void onError(void* data, int, int res, const char*) {
    auto* self = static_cast<Listener*>(data)->owner;
    self->connection_.assertLocked();
    self->refused_ = isRefusal(res);
    if (self->refused_) self->connection_.noteObjectRefused();
    onRemoved(data);
  }
  // Rules about a link's state run from the connection's recheck, never from inside this
  // event: they may destroy the link, and with it this listener.
  static void onLinkInfo(void* data, const pw_link_info* info) {
    auto* self = static_cast<Listener*>(data)->owner;
    self->connection_.assertLocked();
    if (!(info->change_mask & PW_LINK_CHANGE_MASK_STATE)) return;
    const bool active = info->state == PW_LINK_STATE_ACTIVE;
    if (active == self->linkActive_) return;
    self->linkActive_ = active;
    self->linkWasActive_ = self->linkWasActive_ || active;
    self->linkStateSince_ = std::chrono::steady_clock::now();
    // Only a link that stops carrying buffers may call for a rule.
    if (!active) self->connection_.recheckAt(self->linkStateSince_);
  }
  static const pw_link_events* linkEvents() {
    static const pw_link_events e = [] {
      pw_link_events v{};
      v.version = PW_VERSION_LINK_EVENTS;
      v.info = onLinkInfo;
      return v;
    }();
    return &e;
  }
  static const pw_proxy_events* events() {
    static const pw_proxy_events e = [] {
      pw_proxy_events v{};
      v.version = PW_VERSION_PROXY_EVENTS;
      v.bound = onBound;
      v.removed = onRemoved;
      v.error = onError;
      return v;
    }();
    return &e;
  }
};

PwCreatedObject::PwCreatedObject(PwConnection& connection, pw_proxy* proxy, bool isLink)
    : connection_(connection), proxy_(proxy), listener_(new Listener{this}) {
  pw_proxy_add_listener(proxy_, &listener_->hook, Listener::events(), listener_.get());
  listener_->isLink = isLink;
  if (isLink)
    pw_link_add_listener(reinterpret_cast<pw_link*>(proxy_), &listener_->linkHook, Listener::linkEvents(),
                         listener_.get());
}

PwCreatedObject::~PwCreatedObject() {
  spa_hook_remove(&listener_->hook);
  if (listener_->isLink) spa_hook_remove(&listener_->linkHook);
  if (globalId_ != 0 && !failed_ && !kept_) connection_.destroyGlobal(globalId_);
  pw_proxy_destroy(proxy_);
}

// ---- the connection --------------------------------------------------------------------

struct PwConnection::Events {
  PwConnection* connection;
  spa_hook coreListener{};

  static void onCoreInfo(void* data, const pw_core_info* info);
  static void onCoreDone(void* data, std::uint32_t id, int seq) {
    PwConnection& c = *static_cast<Events*>(data)->connection;
    c.assertLocked();
    if (id == PW_ID_CORE && seq == c.pendingSync_) c.syncDone_ = true;
    c.notifyChanged();
  }
  static void onCoreError(void* data, std::uint32_t id, int, int res, const char*) {
    PwConnection& c = *static_cast<Events*>(data)->connection;
    c.assertLocked();
    // The server went away: nothing more will be answered.
    if (id == PW_ID_CORE && res == -EPIPE) c.lost();
    pw_proxy* metadata = c.registry_ ? c.registry_->defaultMetadata() : nullptr;
    if (metadata && id == pw_proxy_get_id(metadata) && isRefusal(res)) c.metadataRefused_ = true;
    c.notifyChanged();
  }
  static const pw_core_events* coreEvents() {
    static const pw_core_events e = [] {
      pw_core_events v{};
      v.version = PW_VERSION_CORE_EVENTS;
      v.info = onCoreInfo;
      v.done = onCoreDone;
      v.error = onCoreError;
      return v;
    }();
    return &e;
  }
};

PwConnection* PwConnection::connect(std::chrono::milliseconds timeout, bool forCapture) {
  pw_init(nullptr, nullptr);
  // The library's messages would land among the status lines on standard error.
  if (!std::getenv("PIPEWIRE_DEBUG")) pw_log_set_level(SPA_LOG_LEVEL_NONE);
  auto* connection = new PwConnection;
  if (connection->start(timeout, forCapture)) return connection;
  delete connection;
  return nullptr;
}

bool PwConnection::start(std::chrono::milliseconds timeout, bool forCapture) {
  // The loop thread and the data thread inherit this mask.
  StopSignalsBlocked blocked;
  loop_ = pw_thread_loop_new("corvanelle-pw", nullptr);
  if (!loop_) return false;
  // Real time comes with the real-time configuration: PipeWire 0.3 loads its real-time
  // module only with it, later versions with the default one, where the name may no longer
  // exist. No D-Bus support: nothing here uses it, and loading it (with libsystemd and
  // gcrypt) is a good part of a listing's start-up.
  // A listing loads its few modules itself, unless the environment names a configuration:
  // that is the user's choice, with modules of its own.
  const bool listingModules = !forCapture && std::getenv("PIPEWIRE_CONFIG_NAME") == nullptr;
  for (const bool withRealtimeConfig : {forCapture, false}) {
    pw_properties* props = pw_properties_new(PW_KEY_APP_NAME, "corvanelle-audio-tap", "support.dbus", "false", nullptr);
    if (withRealtimeConfig) pw_properties_set(props, PW_KEY_CONFIG_NAME, "client-rt.conf");
    if (listingModules) pw_properties_set(props, PW_KEY_CONFIG_NAME, "null");
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), props, 0);
    if (context_ || !withRealtimeConfig) break;
  }
  if (!context_) return false;
  if (listingModules && !loadListingModules(context_)) return false;
  if (pw_thread_loop_start(loop_) < 0) return false;

  Lock lock(*this);
  // Inside a Flatpak sandbox the session manager gives a client that says it manages the
  // graph the rights to move streams and link nodes; other sandboxed clients may only read.
  core_ = pw_context_connect(context_, pw_properties_new(PW_KEY_MEDIA_CATEGORY, "Manager", nullptr), 0);
  if (!core_) return false;
  connected_ = true;
  events_.reset(new Events{this});
  pw_core_add_listener(core_, &events_->coreListener, Events::coreEvents(), events_.get());
  PwRegistryHooks hooks;
  hooks.changed = [this] {
    assertLocked();
    changed();
  };
  hooks.requestSent = [this] {
    assertLocked();
    ++requests_;
  };
  registry_ = std::make_unique<PwRegistry>(std::move(hooks), pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0));
  identifierRunning_ = true;
  startBackgroundThread([this] { identifyClientsUntilQuit(); });
  return roundtrip(timeout);
}

void PwConnection::identifyClientsUntilQuit() {
  Lock lock(*this);
  const auto due = [this] {
    assertLocked();  // waitUntil asks with the lock held
    return identifierQuit_ || registry_->hasClientsToIdentify();
  };
  while (!identifierQuit_) {
    if (!waitUntil(due, std::chrono::hours(1)) || identifierQuit_) continue;
    const std::vector<PwClientToIdentify> clients = registry_->clientsToIdentify();
    std::vector<PwClientIdentity> identities;
    pw_thread_loop_unlock(loop_);
    identities = identifyClients(clients);
    pw_thread_loop_lock(loop_);
    // The listeners hear of it on the loop thread, as of any change.
    if (registry_->identified(identities)) recheckAt(std::chrono::steady_clock::now());
  }
  identifierRunning_ = false;
  notifyChanged();
}

bool PwConnection::clientsIdentified() const { return !registry_->hasClientsToIdentify(); }

PwConnection::~PwConnection() {
  if (!loop_) return;
  {
    Lock lock(*this);
    // The identifier reads the registry: it ends first.
    identifierQuit_ = true;
    notifyChanged();
    while (identifierRunning_) pw_thread_loop_wait(loop_);
    listeners_.clear();
    lostListeners_.clear();
    if (recheck_) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), recheck_);
    registry_.reset();
    if (core_) {
      spa_hook_remove(&events_->coreListener);
      pw_core_disconnect(core_);
    }
  }
  pw_thread_loop_stop(loop_);
  if (context_) pw_context_destroy(context_);
  pw_thread_loop_destroy(loop_);
}

PwConnection::Lock::Lock(PwConnection& connection) CAT_NO_THREAD_SAFETY_ANALYSIS : connection_(connection) {
  connection_.lock();
}
PwConnection::Lock::~Lock() CAT_NO_THREAD_SAFETY_ANALYSIS { connection_.unlock(); }
void PwConnection::lock() CAT_NO_THREAD_SAFETY_ANALYSIS { pw_thread_loop_lock(loop_); }
void PwConnection::unlock() CAT_NO_THREAD_SAFETY_ANALYSIS { pw_thread_loop_unlock(loop_); }

const PwMirror& PwConnection::mirror() const { return registry_->mirror(); }
std::uint64_t PwConnection::generation() const { return registry_->generation(); }

bool PwConnection::roundtrip(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Each answer may ask for more (a new node's formats); a bounded number of rounds.
  for (int round = 0; round < 8; ++round) {
    if (!connected_) return false;
    const std::uint64_t before = requests_;
    syncDone_ = false;
    pendingSync_ = pw_core_sync(core_, PW_ID_CORE, pendingSync_);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const auto answered = [this] {
      assertLocked();  // waitUntil asks with the lock held
      return syncDone_ || !connected_;
    };
    if (!waitUntil(answered, left) || !syncDone_) return false;
    if (requests_ == before) return true;
  }
  return true;
}

bool PwConnection::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  if (done()) return true;
  if (timeout.count() <= 0) return false;
  timespec deadline{};
  pw_thread_loop_get_time(loop_, &deadline, static_cast<std::int64_t>(timeout.count()) * SPA_NSEC_PER_MSEC);
  while (!done())
    if (pw_thread_loop_timed_wait_full(loop_, &deadline) != 0) return done();
  return true;
}

PwConnection::ListenerId PwConnection::addChangeListener(std::function<void()> listener) {
  const ListenerId id = nextListener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void PwConnection::removeChangeListener(ListenerId id) { listeners_.erase(id); }

PwConnection::ListenerId PwConnection::addLostListener(std::function<void()> listener) {
  const ListenerId id = nextListener_++;
  lostListeners_.emplace(id, std::move(listener));
  return id;
}

void PwConnection::removeLostListener(ListenerId id) { lostListeners_.erase(id); }

void PwConnection::lost() {
  if (!connected_) return;
  connected_ = false;
  serviceFailed();
}

void PwConnection::serviceFailed() {
  // A listener may remove listeners while it runs.
  std::vector<ListenerId> ids;
  for (const auto& [id, listener] : lostListeners_) ids.push_back(id);
  for (const ListenerId id : ids)
    if (const auto it = lostListeners_.find(id); it != lostListeners_.end()) {
      const auto listener = it->second;
      listener();
    }
}

void PwConnection::notifyChanged() { pw_thread_loop_signal(loop_, false); }

void PwConnection::recheckAt(std::chrono::steady_clock::time_point when) {
  using Clock = std::chrono::steady_clock;
  if (recheckDue_ != Clock::time_point{} && recheckDue_ <= when) return;
  pw_loop* loop = pw_thread_loop_get_loop(loop_);
  if (!recheck_) recheck_ = pw_loop_add_timer(loop, &PwConnection::onRecheck, this);
  if (!recheck_) return;
  recheckDue_ = when;
  // A time already past fires at once (a zero value would disarm the timer).
  const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(when - Clock::now());
  const std::int64_t ns = std::max<std::int64_t>(wait.count(), 1);
  timespec value{};
  value.tv_sec = static_cast<time_t>(ns / SPA_NSEC_PER_SEC);
  value.tv_nsec = static_cast<long>(ns % SPA_NSEC_PER_SEC);
  pw_loop_update_timer(loop, recheck_, &value, nullptr, false);
}

void PwConnection::onRecheck(void* data, std::uint64_t) {
  auto& connection = *static_cast<PwConnection*>(data);
  connection.assertLocked();
  connection.recheckDue_ = {};
  if (connection.connected_) connection.changed();
}

void PwConnection::changed() {
  // A listener may remove listeners: each runs only while it is still there.
  if (!listeners_.empty()) {
    std::vector<ListenerId> ids;
    ids.reserve(listeners_.size());
    for (const auto& [id, listener] : listeners_) ids.push_back(id);
    for (const ListenerId id : ids)
      if (const auto it = listeners_.find(id); it != listeners_.end()) {
        const auto listener = it->second;
        listener();
      }
  }
  notifyChanged();
}

void PwConnection::Events::onCoreInfo(void* data, const pw_core_info* info) {
  PwConnection& c = *static_cast<Events*>(data)->connection;
  c.assertLocked();
  if (!c.registry_) return;
  c.registry_->coreInfo(info->props);
}

std::unique_ptr<PwCreatedObject> PwConnection::createObject(const char* factory, const char* type,
                                                            std::uint32_t version, const spa_dict& props) {
  if (!connected_) return nullptr;
  // A stream or node made here may start the data thread.
  StopSignalsBlocked blocked;
  auto* proxy = static_cast<pw_proxy*>(pw_core_create_object(core_, factory, type, version, &props, 0));
  if (!proxy) return nullptr;
  return std::make_unique<PwCreatedObject>(*this, proxy, std::string_view(type) == PW_TYPE_INTERFACE_Link);
}

std::unique_ptr<PwCreatedObject> PwConnection::createLink(const PwPort& from, const PwPort& to, bool linger) {
  const std::string outputNode = std::to_string(from.nodeId), outputPort = std::to_string(from.id);
  const std::string inputNode = std::to_string(to.nodeId), inputPort = std::to_string(to.id);
  const spa_dict_item items[] = {
      {PW_KEY_LINK_OUTPUT_NODE, outputNode.c_str()},     {PW_KEY_LINK_OUTPUT_PORT, outputPort.c_str()},
      {PW_KEY_LINK_INPUT_NODE, inputNode.c_str()},       {PW_KEY_LINK_INPUT_PORT, inputPort.c_str()},
      {PW_KEY_OBJECT_LINGER, linger ? "true" : "false"},
  };
  spa_dict dict{};
  dict.items = items;
  dict.n_items = sizeof items / sizeof items[0];
  return createObject("link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, dict);
}

void PwConnection::destroyGlobal(std::uint32_t id) {
  if (registry_ && connected_) registry_->destroyGlobal(id);
}

bool PwConnection::setDefaultMetadata(std::uint32_t subject, const char* key, const char* type, const char* value) {
  pw_proxy* metadata = registry_ ? registry_->defaultMetadata() : nullptr;
  if (!metadata || !connected_) return false;
  pw_metadata_set_property(reinterpret_cast<pw_metadata*>(metadata), subject, key, type, value);
  return true;
}

bool PwConnection::mayWriteMetadata(std::chrono::milliseconds timeout) {
  if (!setDefaultMetadata(PW_ID_CORE, "target.node", nullptr, nullptr)) return false;
  roundtrip(timeout);
  return !metadataRefused_;
}
