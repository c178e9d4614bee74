/*
 * Keeps a local mirror of a PipeWire server's nodes, clients, ports, links and metadata, and sends
 * the server requests to create or destroy objects and set metadata. The registry announces each
 * global on the loop thread; nodes, clients and two kinds of metadata are also bound, so that
 * later events fill in what the announcement lacks. The event handlers write the mirror with the
 * loop lock held, so other threads must hold a Lock to touch it. Each handler ends by signalling
 * the loop, which wakes waitUntil, and roundtrip builds on that to wait until the server has
 * answered everything asked so far.
 */
#include "platform/linux/pipewire_graph.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format.h>
#include <spa/param/format-utils.h>
#include <spa/pod/iter.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/stop_flag.h"
#include "platform/linux/pid_claim.h"
#include "platform/linux/pipewire_jack_nodes.h"
#include "platform/linux/process_tree.h"

namespace {

// A null dictionary gives an empty map, and items without a key or value are skipped.
PwProps propsOf(const spa_dict* dict) {
  PwProps props;
  if (!dict) return props;
  const spa_dict_item* item;
  spa_dict_for_each(item, dict) {
    if (item->key && item->value) props[item->key] = item->value;
  }
  return props;
}

// Keys absent from dict keep their old value, so details from an earlier announcement survive a
// shorter update. An item with a null value removes nothing, since propsOf drops it.
void mergeProps(PwProps& into, const spa_dict* dict) {
  for (auto& [key, value] : propsOf(dict)) into[key] = std::move(value);
}

// The sound server and session manager run as one of these executables (the
// PulseAudio-protocol server is the pipewire executable under another name).
bool isSoundSystemProcess(std::int64_t pid) {
  // The caller passes 0 when the client carries no pid property.
  if (pid <= 0) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  const auto known = [](std::string_view name) {
    return name == "pipewire" || name == "wireplumber" || name == "pipewire-pulse" || name == "pipewire-media-session";
  };
  char target[4096];
  // readlink does not terminate the string, so the view below takes its length from n.
  const ssize_t n = readlink((proc + "/exe").c_str(), target, sizeof target - 1);
  if (n > 0) {
    std::string_view path(target, static_cast<std::size_t>(n));
    // Linux adds this suffix of 10 characters when the running executable's file has been removed
    // or replaced, as in an upgrade: "/usr/bin/pipewire (deleted)" must still come out as
    // "pipewire".
    if (path.ends_with(" (deleted)")) path.remove_suffix(10);
    // With no slash, rfind gives npos, and npos + 1 wraps to 0, so the whole string is compared.
    return known(path.substr(path.rfind('/') + 1));
  }
  // Another user's process: its name is still readable.
  char comm[64] = {};
  FILE* file = std::fopen((proc + "/comm").c_str(), "re");
  if (!file) return false;
  const bool read = std::fgets(comm, sizeof comm, file) != nullptr;
  std::fclose(file);
  if (!read) return false;
  std::string_view name(comm);
  // The kernel ends comm with a newline, which would defeat the exact comparison.
  if (name.ends_with('\n')) name.remove_suffix(1);
  return known(name);
}

// The value of an integer property of a format, the default where it offers a choice.
std::uint32_t formatInt(const spa_pod* param, std::uint32_t key) {
  // 0 stands for "not known" throughout: no such property, a value that is not an integer, or one
  // that is not positive.
  if (!spa_pod_is_object(param)) return 0;
  const auto* object = reinterpret_cast<const spa_pod_object*>(param);
  const spa_pod_prop* prop = spa_pod_object_find_prop(object, nullptr, key);
  if (!prop) return 0;
  std::uint32_t count = 0, choice = 0;
  // For a choice, the first value is the default. A rate offered as default 48000 within 1 to
  // 384000 yields count 3 and a pointer to 48000; a plain value yields count 1.
  const spa_pod* value = spa_pod_get_values(&prop->value, &count, &choice);
  std::int32_t number = 0;
  if (count == 0 || spa_pod_get_int(value, &number) < 0 || number <= 0) return 0;
  return static_cast<std::uint32_t>(number);
}

// The process a client stands for, told from /proc: a claimed pid only when believed, and in
// either case its application root.
std::int32_t identifyClientProcess(const PwClient& client) {
  // Returns 0 when the client declares no process and -1 when it claims a pid that is not
  // believed; otherwise the result of applicationRoot.
  const auto declared = declaredProcess(client);
  if (!declared) return 0;
  const auto record = readProcessRecord(declared->pid);
  if (declared->claimed &&
      !believedClaim(declared->pid, record ? std::optional<uid_t>(record->owner) : std::nullopt, ::getuid()))
    return -1;
  // The record already read is reused for the starting pid, so the ownership check and the walk to
  // the root judge the same process even if /proc changes in between.
  return applicationRoot(declared->pid,
                         [&](std::int32_t pid) { return pid == declared->pid ? record : readProcessRecord(pid); });
}

bool isRawAudioFormat(const spa_pod* param) {
  std::uint32_t mediaType = 0, mediaSubtype = 0;
  return spa_format_parse(param, &mediaType, &mediaSubtype) >= 0 && mediaType == SPA_MEDIA_TYPE_audio &&
         mediaSubtype == SPA_MEDIA_SUBTYPE_raw;
}

}  // namespace

// ---- objects we made -------------------------------------------------------------------

struct PwCreatedObject::Listener {
  // The hook is linked into the proxy's listener list and this struct's address is the callback
  // data, so it lives on the heap, owned by the object that owner points back to.
  PwCreatedObject* owner;
  spa_hook hook{};

  // The server's answer to the creation request: only from here on is there a global id that can
  // be destroyed or matched with the mirror.
  static void onBound(void* data, std::uint32_t id) {
    auto* self = static_cast<Listener*>(data)->owner;
    self->globalId_ = id;
    self->graph_.notifyChanged();
  }
  // Setting failed_ also keeps the destructor from asking the server to destroy an id that is
  // already gone and might by then belong to something else.
  static void onRemoved(void* data) {
    auto* self = static_cast<Listener*>(data)->owner;
    self->failed_ = true;
    self->graph_.notifyChanged();
  }
  static void onError(void* data, int, int, const char*) { onRemoved(data); }
  static const pw_proxy_events* events() {
    // The library keeps the pointer to this table rather than a copy, so it has to be static. The
    // same holds for the other event tables below.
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

// The graph is held by reference and used again on destruction, so it must outlive this object.
PwCreatedObject::PwCreatedObject(PipewireGraph& graph, pw_proxy* proxy)
    : graph_(graph), proxy_(proxy), listener_(new Listener{this}) {
  pw_proxy_add_listener(proxy_, &listener_->hook, Listener::events(), listener_.get());
}

// Call with the loop lock held, as this changes proxies that the loop thread uses. The hook goes
// first so that no callback reaches a half-destroyed object.
PwCreatedObject::~PwCreatedObject() {
  spa_hook_remove(&listener_->hook);
  // An id of 0 means that the server has not bound the object yet, so there is no global to name.
  if (globalId_ != 0 && !failed_) graph_.destroyGlobal(globalId_);
  pw_proxy_destroy(proxy_);
}

// ---- the connection --------------------------------------------------------------------

struct PipewireGraph::Bound {
  // One bound global. Its address is the callback data, so it is kept in a unique_ptr and must not
  // be copied or moved by value.
  PipewireGraph* graph = nullptr;
  std::uint32_t id = 0;
  pw_proxy* proxy = nullptr;
  spa_hook objectListener{};
  std::string metadataName;

  ~Bound() {
    // The link is null when the hook was never added, which happens when a bind yields no proxy
    // and the bind method returns early. Unhooking must come before the proxy is destroyed,
    // because the list belongs to the proxy.
    if (objectListener.link.next) spa_hook_remove(&objectListener);
    if (proxy) pw_proxy_destroy(proxy);
  }

  static void onNodeInfo(void* data, const pw_node_info* info) {
    auto* self = static_cast<Bound*>(data);
    PipewireGraph& g = *self->graph;
    const auto it = g.mirror_.nodes.find(self->id);
    if (it == g.mirror_.nodes.end()) return;
    PwNode& node = it->second;
    // The change mask tells which fields of info are news; the others are left as the mirror has
    // them.
    if (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) mergeProps(node.props, info->props);
    if (info->change_mask & PW_NODE_CHANGE_MASK_STATE) node.running = info->state == PW_NODE_STATE_RUNNING;
    // Only devices report rates and channel counts to the program.
    if ((info->change_mask & PW_NODE_CHANGE_MASK_PARAMS) && isDeviceClass(propText(node.props, "media.class"))) {
      for (std::uint32_t i = 0; i < info->n_params; ++i) {
        const spa_param_info& param = info->params[i];
        if (param.id != SPA_PARAM_Format && param.id != SPA_PARAM_EnumFormat) continue;
        // Old values are cleared before asking again, and before the readability test below, so a
        // device that has lost its format shows 0 rather than a stale rate. The answers arrive
        // later in onNodeParam.
        if (param.id == SPA_PARAM_Format) node.formatRate = node.formatChannels = 0;
        // The reset also lets onNodeParam accept the first answer of the new enumeration, since it
        // fills this field only while it is 0.
        if (param.id == SPA_PARAM_EnumFormat) node.offeredChannels = 0;
        if (!(param.flags & SPA_PARAM_INFO_READ)) continue;
        pw_node_enum_params(reinterpret_cast<pw_node*>(self->proxy), 0, param.id, 0, UINT32_MAX, nullptr);
        // Counting the request makes a running roundtrip go one more round, so that it does not
        // return before the formats are in.
        ++g.requests_;
      }
    }
    g.changed();
  }

  static void onNodeParam(void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t, const spa_pod* param) {
    auto* self = static_cast<Bound*>(data);
    PipewireGraph& g = *self->graph;
    const auto it = g.mirror_.nodes.find(self->id);
    // Formats other than raw audio, such as encoded ones, are ignored and leave the fields as they
    // were.
    if (it == g.mirror_.nodes.end() || !param || !isRawAudioFormat(param)) return;
    PwNode& node = it->second;
    if (id == SPA_PARAM_Format) {
      node.formatRate = formatInt(param, SPA_FORMAT_AUDIO_rate);
      node.formatChannels = formatInt(param, SPA_FORMAT_AUDIO_channels);
    } else if (id == SPA_PARAM_EnumFormat && node.offeredChannels == 0) {
      // A node may offer several formats, each in its own event. The first with a known channel
      // count wins: offers of 2 and then 8 channels leave 2.
      node.offeredChannels = formatInt(param, SPA_FORMAT_AUDIO_channels);
    }
    g.changed();
  }

  static void onClientInfo(void* data, const pw_client_info* info) {
    auto* self = static_cast<Bound*>(data);
    PipewireGraph& g = *self->graph;
    const auto it = g.mirror_.clients.find(self->id);
    if (it == g.mirror_.clients.end()) return;
    if (info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) {
      mergeProps(it->second.props, info->props);
      // The merged properties may now declare a process that the announcement did not, so the
      // identity is worked out afresh.
      it->second.identifiedProcess = identifyClientProcess(it->second);
    }
    g.changed();
  }

  static int onMetadataProperty(void* data, std::uint32_t subject, const char* key, const char*, const char* value) {
    auto* self = static_cast<Bound*>(data);
    PipewireGraph& g = *self->graph;
    // A null key means that all keys of the subject are cleared, and a null value that this one
    // key is removed. The empty k matches no key name, so the null case is tested separately.
    const std::string_view k = key ? key : "";
    if (subject != PW_ID_CORE) {
      if (self->metadataName != "default") return 0;
      // Looking up the subject creates an entry if there is none. The check for an empty map
      // further down removes it again, so streamTargets holds only subjects with a target.
      PwProps& targets = g.mirror_.streamTargets[subject];
      if (!key) targets.clear();
      if (k == "target.node" || k == "target.object") {
        if (value)
          targets[std::string(k)] = value;
        else
          targets.erase(std::string(k));
      }
      if (targets.empty()) g.mirror_.streamTargets.erase(subject);
      g.changed();
      return 0;
    }
    if (self->metadataName == "default") {
      if (!key || k == "default.audio.source") g.mirror_.defaultSourceName = value ? metadataNodeName(value) : "";
    } else if (self->metadataName == "settings") {
      // A removed setting becomes 0, and so does text that does not start with a number.
      const std::uint32_t number = value ? static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10)) : 0;
      if (!key || k == "clock.rate") g.mirror_.settingsClockRate = number;
      if (!key || k == "clock.force-rate") g.mirror_.settingsForcedRate = number;
    }
    g.changed();
    return 0;
  }

  static const pw_node_events* nodeEvents() {
    static const pw_node_events e = [] {
      pw_node_events v{};
      v.version = PW_VERSION_NODE_EVENTS;
      v.info = onNodeInfo;
      v.param = onNodeParam;
      return v;
    }();
    return &e;
  }
  static const pw_client_events* clientEvents() {
    static const pw_client_events e = [] {
      pw_client_events v{};
      v.version = PW_VERSION_CLIENT_EVENTS;
      v.info = onClientInfo;
      return v;
    }();
    return &e;
  }
  static const pw_metadata_events* metadataEvents() {
    static const pw_metadata_events e = [] {
      pw_metadata_events v{};
      v.version = PW_VERSION_METADATA_EVENTS;
      v.property = onMetadataProperty;
      return v;
    }();
    return &e;
  }
};

// The callback data for the core and registry listeners; it must stay alive until both hooks are
// removed in the graph's destructor.
struct PipewireGraph::Events {
  PipewireGraph* graph;
  spa_hook coreListener{};
  spa_hook registryListener{};

  static void onCoreInfo(void* data, const pw_core_info* info) {
    PipewireGraph& g = *static_cast<Events*>(data)->graph;
    const PwProps props = propsOf(info->props);
    // A missing or non-positive rate leaves the earlier value in place.
    if (const auto rate = propNumber(props, "default.clock.rate"); rate && *rate > 0)
      g.mirror_.serverClockRate = static_cast<std::uint32_t>(*rate);
    g.changed();
  }
  static void onCoreDone(void* data, std::uint32_t id, int seq) {
    PipewireGraph& g = *static_cast<Events*>(data)->graph;
    // Only the answer to the latest sync counts. One that arrives late, after a roundtrip timed
    // out, carries an older number and must not end the next roundtrip.
    if (id == PW_ID_CORE && seq == g.pendingSync_) g.syncDone_ = true;
    g.notifyChanged();
  }
  static void onCoreError(void* data, std::uint32_t id, int, int res, const char*) {
    PipewireGraph& g = *static_cast<Events*>(data)->graph;
    // The server went away: nothing more will be answered.
    if (id == PW_ID_CORE && res == -EPIPE) g.connected_ = false;
    g.notifyChanged();
  }
  static void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                       const spa_dict* props) {
    static_cast<Events*>(data)->graph->onGlobal(id, type, props);
  }
  static void onGlobalRemove(void* data, std::uint32_t id) { static_cast<Events*>(data)->graph->onGlobalRemoved(id); }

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
  static const pw_registry_events* registryEvents() {
    static const pw_registry_events e = [] {
      pw_registry_events v{};
      v.version = PW_VERSION_REGISTRY_EVENTS;
      v.global = onGlobal;
      v.global_remove = onGlobalRemove;
      return v;
    }();
    return &e;
  }
};

// Returns null on failure, else a graph that the caller owns. A graph that got only part of the
// way through start can be deleted, because the destructor tests each piece.
PipewireGraph* PipewireGraph::connect(std::chrono::milliseconds timeout) {
  pw_init(nullptr, nullptr);
  // The library's messages would land among the status lines on standard error.
  if (!std::getenv("PIPEWIRE_DEBUG")) pw_log_set_level(SPA_LOG_LEVEL_NONE);
  auto* graph = new PipewireGraph;
  if (graph->start(timeout)) return graph;
  delete graph;
  return nullptr;
}

bool PipewireGraph::start(std::chrono::milliseconds timeout) {
  // The loop thread and the data thread inherit this mask.
  StopSignalsBlocked blocked;
  loop_ = pw_thread_loop_new("corvanelle-pw", nullptr);
  if (!loop_) return false;
  // No D-Bus: nothing here uses it, and loading it (with libsystemd and gcrypt) is a good
  // part of a listing's start-up.
  context_ =
      pw_context_new(pw_thread_loop_get_loop(loop_),
                     pw_properties_new(PW_KEY_APP_NAME, "corvanelle-audio-tap", "support.dbus", "false", nullptr), 0);
  if (!context_) return false;
  if (pw_thread_loop_start(loop_) < 0) return false;

  // The loop thread is running by now, so the rest happens under its lock. No event can be
  // dispatched before both listeners are in place, as the lock is first let go inside roundtrip's
  // wait.
  Lock lock(*this);
  core_ = pw_context_connect(context_, nullptr, 0);
  if (!core_) return false;
  // Must be set before roundtrip, which gives up at once when there is no connection.
  connected_ = true;
  events_.reset(new Events{this});
  pw_core_add_listener(core_, &events_->coreListener, Events::coreEvents(), events_.get());
  registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(registry_, &events_->registryListener, Events::registryEvents(), events_.get());
  return roundtrip(timeout);
}

PipewireGraph::~PipewireGraph() {
  // The loop is made first, so without it there is nothing else to release.
  if (!loop_) return;
  {
    Lock lock(*this);
    // The bound proxies and the registry belong to the core connection, so they go before it is
    // disconnected.
    bound_.clear();
    if (registry_) {
      spa_hook_remove(&events_->registryListener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    }
    if (core_) {
      spa_hook_remove(&events_->coreListener);
      pw_core_disconnect(core_);
    }
  }
  // Stopping joins the loop thread, which needs the lock to finish, so the lock is released by the
  // block above; holding it here would deadlock. The context runs on the loop and is destroyed
  // before it.
  pw_thread_loop_stop(loop_);
  if (context_) pw_context_destroy(context_);
  pw_thread_loop_destroy(loop_);
}

// While a Lock is held no event handler runs, so the mirror stays still, except during waitUntil,
// which gives the lock up while it sleeps.
PipewireGraph::Lock::Lock(PipewireGraph& graph) : graph_(graph) { pw_thread_loop_lock(graph_.loop_); }
PipewireGraph::Lock::~Lock() { pw_thread_loop_unlock(graph_.loop_); }

// Call with the loop lock held. The server answers in order, so the reply to a sync follows the
// replies to everything sent before it. If round one brings 3 globals to bind, requests_ goes from
// 0 to 3; round two brings their details and 2 format requests, making 5; round three adds none,
// so it returns true. All rounds share one deadline.
bool PipewireGraph::roundtrip(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Each answer may ask for more (a new node's formats); a bounded number of rounds.
  for (int round = 0; round < 8; ++round) {
    if (!connected_) return false;
    const std::uint64_t before = requests_;
    // Cleared before the new sync is sent; a leftover true would end the wait at once.
    syncDone_ = false;
    pendingSync_ = pw_core_sync(core_, PW_ID_CORE, pendingSync_);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A lost connection also ends the wait, and is told from success by syncDone_ still being
    // false.
    if (!waitUntil([this] { return syncDone_ || !connected_; }, left) || !syncDone_) return false;
    if (requests_ == before) return true;
  }
  // After 8 rounds the result is still true: each sync was answered, and a graph that keeps
  // changing is no failure.
  return true;
}

// Call with the loop lock held; done is evaluated under it too. A timeout of zero or less makes
// this a single test without waiting.
bool PipewireGraph::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  if (done()) return true;
  if (timeout.count() <= 0) return false;
  timespec deadline{};
  // The deadline is absolute, so wake-ups for unrelated changes do not lengthen the wait.
  pw_thread_loop_get_time(loop_, &deadline, static_cast<std::int64_t>(timeout.count()) * SPA_NSEC_PER_MSEC);
  // Any change wakes the wait, so the condition is tested each time, and once more when the time
  // runs out in case it has just come true.
  while (!done())
    if (pw_thread_loop_timed_wait_full(loop_, &deadline) != 0) return done();
  return true;
}

// With false the loop thread does not pause until a waiter has taken note of the signal.
void PipewireGraph::notifyChanged() { pw_thread_loop_signal(loop_, false); }

// For changes to the mirror itself: the listener is called first, on the loop thread with the lock
// held, and then waiters are woken. Sync replies and created objects use notifyChanged alone.
void PipewireGraph::changed() {
  if (changeListener_) changeListener_();
  notifyChanged();
}

std::unique_ptr<PwCreatedObject> PipewireGraph::createObject(const char* factory, const char* type,
                                                             std::uint32_t version, const spa_dict& props) {
  // A stream or node made here may start the data thread.
  StopSignalsBlocked blocked;
  auto* proxy = static_cast<pw_proxy*>(pw_core_create_object(core_, factory, type, version, &props, 0));
  // A proxy only means that the request was sent. Whether the server made the object shows later,
  // in the new object's bound or error event.
  if (!proxy) return nullptr;
  return std::make_unique<PwCreatedObject>(*this, proxy);
}

void PipewireGraph::destroyGlobal(std::uint32_t id) {
  if (registry_ && connected_) pw_registry_destroy(registry_, id);
}

// True means that the request was sent, not that it took effect; the mirror changes only when the
// server reports the property back to onMetadataProperty. False means there is no default metadata
// object or no connection.
bool PipewireGraph::setDefaultMetadata(std::uint32_t subject, const char* key, const char* type, const char* value) {
  if (!defaultMetadata_ || !connected_) return false;
  pw_metadata_set_property(reinterpret_cast<pw_metadata*>(defaultMetadata_), subject, key, type, value);
  return true;
}

void PipewireGraph::onGlobal(std::uint32_t id, const char* type, const spa_dict* dict) {
  // The dictionary is valid only during the callback, so its contents are copied.
  PwProps props = propsOf(dict);
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    PwNode node{id, std::move(props)};
    const std::string_view mediaClass = propText(node.props, "media.class");
    // Nodes outside these classes, such as video ones, are neither mirrored nor bound. Their ports
    // and links still are, so a nodeId may have no entry in nodes.
    if (!mediaClass.starts_with("Audio/") && !mediaClass.starts_with("Stream/") && !isJackNode(node)) return;
    // The entry has to exist by the time the bound proxy reports, because onNodeInfo drops news of
    // nodes it cannot find.
    mirror_.nodes[id] = std::move(node);
    bindNode(id);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
    PwClient client{id, std::move(props)};
    // The server itself records this pid from the connection. Filled in first, so that
    // identifyClientProcess sees the flag along with the properties.
    client.connectedBySoundServer = isSoundSystemProcess(propNumber(client.props, "pipewire.sec.pid").value_or(0));
    client.identifiedProcess = identifyClientProcess(client);
    mirror_.clients[id] = std::move(client);
    bindClient(id);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
    // Ports and links are not bound, since their announcement holds all that is kept. Missing
    // numbers become 0.
    PwPort port;
    port.id = id;
    port.nodeId = static_cast<std::uint32_t>(propNumber(props, "node.id").value_or(0));
    port.isOutput = propText(props, "port.direction") == "out";
    port.isMonitor = propText(props, "port.monitor") == "true";
    port.channel = propText(props, "audio.channel");
    port.format = propText(props, "format.dsp");
    port.index = static_cast<std::uint32_t>(propNumber(props, "port.id").value_or(0));
    mirror_.ports[id] = std::move(port);
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
    const auto number = [&](const char* key) { return static_cast<std::uint32_t>(propNumber(props, key).value_or(0)); };
    mirror_.links[id] = PwLink{id, number("link.output.node"), number("link.output.port"), number("link.input.node"),
                               number("link.input.port")};
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
    const std::string name(propText(props, "metadata.name"));
    if (name != "default" && name != "settings") return;
    bindMetadata(id, name);
  } else {
    return;
  }
  changed();
}

void PipewireGraph::onGlobalRemoved(std::uint32_t id) {
  const auto bound = bound_.find(id);
  if (bound != bound_.end()) {
    // Compared before the erase below, which destroys the proxy and would leave defaultMetadata_
    // dangling. What the mirror learned from that object goes with it.
    if (bound->second->proxy == defaultMetadata_) {
      defaultMetadata_ = nullptr;
      mirror_.hasDefaultMetadata = false;
      mirror_.defaultSourceName.clear();
      mirror_.streamTargets.clear();
    }
    bound_.erase(bound);
  }
  // The event gives only an id, not its kind, so each map is tried; erasing an absent key does
  // nothing.
  mirror_.nodes.erase(id);
  mirror_.clients.erase(id);
  mirror_.ports.erase(id);
  mirror_.links.erase(id);
  // The server reuses ids, so a target left behind could be applied to a later, unrelated stream.
  mirror_.streamTargets.erase(id);
  changed();
}

void PipewireGraph::bindNode(std::uint32_t id) {
  auto bound = std::make_unique<Bound>();
  bound->graph = this;
  bound->id = id;
  bound->proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
  // Without a proxy the node stays in the mirror with its announced properties only.
  if (!bound->proxy) return;
  pw_proxy_add_object_listener(bound->proxy, &bound->objectListener, Bound::nodeEvents(), bound.get());
  // Binding makes the server send the node's info, so it counts as a request that roundtrip has to
  // wait for.
  ++requests_;
  // Moving the unique_ptr leaves the Bound at the address already given to the listener.
  bound_[id] = std::move(bound);
}

void PipewireGraph::bindClient(std::uint32_t id) {
  auto bound = std::make_unique<Bound>();
  bound->graph = this;
  bound->id = id;
  bound->proxy =
      static_cast<pw_proxy*>(pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, 0));
  if (!bound->proxy) return;
  pw_proxy_add_object_listener(bound->proxy, &bound->objectListener, Bound::clientEvents(), bound.get());
  ++requests_;
  bound_[id] = std::move(bound);
}

void PipewireGraph::bindMetadata(std::uint32_t id, const std::string& name) {
  auto bound = std::make_unique<Bound>();
  bound->graph = this;
  bound->id = id;
  // Must be set before events arrive, as onMetadataProperty uses the name to choose how to read a
  // key.
  bound->metadataName = name;
  bound->proxy =
      static_cast<pw_proxy*>(pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
  if (!bound->proxy) return;
  pw_proxy_add_object_listener(bound->proxy, &bound->objectListener, Bound::metadataEvents(), bound.get());
  ++requests_;
  if (name == "default") {
    // A second, non-owning pointer to the proxy that the Bound owns; onGlobalRemoved resets it
    // when that object goes.
    defaultMetadata_ = bound->proxy;
    mirror_.hasDefaultMetadata = true;
  }
  bound_[id] = std::move(bound);
}
