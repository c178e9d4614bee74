/*
 * Builds the mirror of the server's graph out of PipeWire's registry events. A global's
 * announcement adds its entry, and nodes, clients and two metadata objects are also bound, so that
 * their own events can fill in state, formats, properties and defaults later. Those callbacks find
 * their entry by id and end in changed(), which moves the generation on and tells the owner. A
 * client's process takes a detour: the waiting clients are copied out under the loop lock,
 * identifyClients reads them without it, and identified() stores only answers whose revision still
 * matches.
 */
#include "platform/pipewire/pipewire_registry.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format.h>
#include <spa/param/format-utils.h>
#include <spa/pod/iter.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/linux/process_identity.h"
#include "platform/linux/process_tree.h"

namespace {

// A null dictionary gives an empty map, and an item without key or value is skipped, since a
// string cannot be made from a null pointer.
PwProps propsOf(const spa_dict* dict) {
  PwProps props;
  if (!dict) return props;
  const spa_dict_item* item;
  spa_dict_for_each(item, dict) {
    if (item->key && item->value) props[item->key] = item->value;
  }
  return props;
}

// Keys in the dictionary overwrite and the others stay, so what the global announced survives an
// info that lists fewer properties.
void mergeProps(PwProps& into, const spa_dict* dict) {
  for (auto& [key, value] : propsOf(dict)) into[key] = std::move(value);
}

// The value of an integer property of a format, the default where it offers a choice.
std::uint32_t formatInt(const spa_pod* param, std::uint32_t key) {
  if (!spa_pod_is_object(param)) return 0;
  const auto* object = reinterpret_cast<const spa_pod_object*>(param);
  const spa_pod_prop* prop = spa_pod_object_find_prop(object, nullptr, key);
  if (!prop) return 0;
  std::uint32_t count = 0, choice = 0;
  // For a plain value this gives the value itself with a count of 1; for a choice it points at the
  // first value, which is the default: a range of 48000, 44100, 192000 yields 48000.
  const spa_pod* value = spa_pod_get_values(&prop->value, &count, &choice);
  std::int32_t number = 0;
  // Zero stands for unknown: no value, not an integer, or not positive. The cast below therefore
  // never sees a negative number.
  if (count == 0 || spa_pod_get_int(value, &number) < 0 || number <= 0) return 0;
  return static_cast<std::uint32_t>(number);
}

// The client's properties changed: its process is read again, off the loop.
void awaitIdentity(PwClient& client) {
  client.identified = false;
  // An answer read from the older properties no longer matches: one taken at revision 1 is dropped
  // by identified() once the client is at 2.
  ++client.revision;
}

bool isRawAudioFormat(const spa_pod* param) {
  std::uint32_t mediaType = 0, mediaSubtype = 0;
  return spa_format_parse(param, &mediaType, &mediaSubtype) >= 0 && mediaType == SPA_MEDIA_TYPE_audio &&
         mediaSubtype == SPA_MEDIA_SUBTYPE_raw;
}

}  // namespace

std::vector<PwClientIdentity> identifyClients(const std::vector<PwClientToIdentify>& clients) {
  std::vector<PwClientIdentity> identities;
  identities.reserve(clients.size());
  for (const PwClientToIdentify& client : clients) {
    // The revision travels with the answer unchanged, because the client may change while /proc is
    // being read.
    PwClientIdentity identity{client.id, client.revision, clientProcessOf(client.report, ownSandbox()), false};
    // A client with a known process counts as an application at once; only without one does its
    // report decide.
    identity.application = identity.process || isApplicationClient(client.report, ownSandbox());
    identities.push_back(identity);
  }
  return identities;
}

bool PwRegistry::hasClientsToIdentify() const {
  return std::any_of(mirror_.clients.begin(), mirror_.clients.end(),
                     [](const auto& entry) { return !entry.second.identified; });
}

std::vector<PwClientToIdentify> PwRegistry::clientsToIdentify() const {
  std::vector<PwClientToIdentify> clients;
  for (const auto& [id, client] : mirror_.clients)
    if (!client.identified) clients.push_back({id, client.revision, clientReportOf(client.props, propText)});
  return clients;
}

bool PwRegistry::identified(const std::vector<PwClientIdentity>& identities) {
  bool any = false;
  for (const PwClientIdentity& identity : identities) {
    const auto it = mirror_.clients.find(identity.id);
    // Skipped clients stay unidentified, so the next clientsToIdentify() hands them out again with
    // their current revision.
    if (it == mirror_.clients.end() || it->second.revision != identity.revision) continue;
    it->second.process = identity.process;
    it->second.application = identity.application;
    it->second.identified = true;
    any = true;
  }
  // One step for the whole batch, and without hooks_.changed(): the caller learns of the change
  // from the return value.
  if (any) ++generation_;
  return any;
}

// One bound global: its proxy, its listener and the way back to the registry. PipeWire keeps a
// pointer to it as callback data and links the hook inside it, so it must not move in memory.
struct PwRegistry::Bound {
  PwRegistry* registry = nullptr;
  std::uint32_t id = 0;
  pw_proxy* proxy = nullptr;
  spa_hook objectListener{};
  std::string metadataName;
  // A device's formats were asked for with the bind, before its first info told which
  // it has: that info asks for nothing more.
  bool formatsAsked = false;
  bool seenInfo = false;

  // The hook is unlinked only if it was added; after a failed bind its link is still null. It goes
  // before the proxy, whose listener list would otherwise still point into this object.
  ~Bound() {
    if (objectListener.link.next) spa_hook_remove(&objectListener);
    if (proxy) pw_proxy_destroy(proxy);
  }

  // Asks for every value of the parameter, unfiltered; they arrive one by one in onNodeParam. The
  // hook lets the owner's round trip wait for them.
  void askFormat(std::uint32_t paramId) {
    pw_node_enum_params(reinterpret_cast<pw_node*>(proxy), 0, paramId, 0, UINT32_MAX, nullptr);
    registry->hooks_.requestSent();
  }

  static void onNodeInfo(void* data, const pw_node_info* info) {
    assertLoopLocked();  // on the loop thread
    auto* self = static_cast<Bound*>(data);
    PwRegistry& r = *self->registry;
    const auto it = r.mirror_.nodes.find(self->id);
    if (it == r.mirror_.nodes.end()) return;
    PwNode& node = it->second;
    const bool firstInfo = !self->seenInfo;
    self->seenInfo = true;
    // Only fields flagged in the change mask are taken. Properties are merged first because the
    // device check below reads media.class from them.
    if (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) mergeProps(node.props, info->props);
    if (info->change_mask & PW_NODE_CHANGE_MASK_STATE) node.running = info->state == PW_NODE_STATE_RUNNING;
    // Only devices report rates and channel counts to the program.
    const bool asked = firstInfo && self->formatsAsked;
    // A first info flags the parameters that onGlobal has already asked for, so asking again would
    // only double the traffic. A later one means they changed, and they are read anew.
    if ((info->change_mask & PW_NODE_CHANGE_MASK_PARAMS) && !asked &&
        isDeviceClass(propText(node.props, "media.class"))) {
      for (std::uint32_t i = 0; i < info->n_params; ++i) {
        const spa_param_info& param = info->params[i];
        if (param.id != SPA_PARAM_Format && param.id != SPA_PARAM_EnumFormat) continue;
        // Cleared before asking, since a node that no longer has a format sends no answer and
        // would keep its old rate and channels.
        if (param.id == SPA_PARAM_Format) node.formatRate = node.formatChannels = 0;
        // Back to zero so that onNodeParam accepts the first offer of the new list.
        if (param.id == SPA_PARAM_EnumFormat) node.offeredChannels = 0;
        if (param.flags & SPA_PARAM_INFO_READ) self->askFormat(param.id);
      }
    }
    r.changed();
  }

  static void onNodeParam(void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t, const spa_pod* param) {
    assertLoopLocked();  // on the loop thread
    auto* self = static_cast<Bound*>(data);
    PwRegistry& r = *self->registry;
    const auto it = r.mirror_.nodes.find(self->id);
    if (it == r.mirror_.nodes.end() || !param || !isRawAudioFormat(param)) return;
    PwNode& node = it->second;
    if (id == SPA_PARAM_Format) {
      node.formatRate = formatInt(param, SPA_FORMAT_AUDIO_rate);
      node.formatChannels = formatInt(param, SPA_FORMAT_AUDIO_channels);
    } else if (id == SPA_PARAM_EnumFormat && node.offeredChannels == 0) {
      // The first raw format that names a channel count wins: offers of 2 and then 8 channels
      // leave 2, while an offer without a count leaves 0 and the next one is tried.
      node.offeredChannels = formatInt(param, SPA_FORMAT_AUDIO_channels);
    }
    r.changed();
  }

  static void onClientInfo(void* data, const pw_client_info* info) {
    assertLoopLocked();  // on the loop thread
    auto* self = static_cast<Bound*>(data);
    PwRegistry& r = *self->registry;
    const auto it = r.mirror_.clients.find(self->id);
    if (it == r.mirror_.clients.end()) return;
    if (info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) {
      mergeProps(it->second.props, info->props);
      // Only changed properties call for a new reading of the process; other client infos leave
      // the identity as it is.
      awaitIdentity(it->second);
    }
    r.changed();
  }

  static int onMetadataProperty(void* data, std::uint32_t subject, const char* key, const char* type,
                                const char* value) {
    assertLoopLocked();  // on the loop thread
    auto* self = static_cast<Bound*>(data);
    PwRegistry& r = *self->registry;
    const std::string_view k = key ? key : "";
    // Subjects other than the core are single objects, whose entries in the "default" metadata say
    // where a stream should go.
    if (subject != PW_ID_CORE) {
      if (self->metadataName != "default") return 0;
      // This creates an empty entry even for a key of no interest; the check after the updates
      // takes it out again, so no subject stays without targets.
      PwTargetEntries& targets = r.mirror_.streamTargets[subject];
      // A null key removes all of the subject's properties; a null value removes just the one
      // named.
      if (!key) targets.clear();
      if (k == "target.node" || k == "target.object") {
        if (value)
          targets[std::string(k)] = PwMetadataEntry{type ? type : "", value};
        else
          targets.erase(std::string(k));
      }
      if (targets.empty()) r.mirror_.streamTargets.erase(subject);
      r.changed();
      return 0;
    }
    if (self->metadataName == "default") {
      // A null key applies to both defaults, so clearing the metadata empties both names.
      if (!key || k == "default.audio.source") r.mirror_.defaultSourceName = value ? metadataNodeName(value) : "";
      if (!key || k == "default.audio.sink") r.mirror_.defaultSinkName = value ? metadataNodeName(value) : "";
    } else if (self->metadataName == "settings") {
      // A removed setting or text that is not a number becomes 0; "48000" becomes 48000.
      const std::uint32_t number = value ? static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10)) : 0;
      if (!key || k == "clock.rate") r.mirror_.settingsClockRate = number;
      if (!key || k == "clock.force-rate") r.mirror_.settingsForcedRate = number;
    }
    r.changed();
    return 0;
  }

  // The listener keeps the pointer to this table, not a copy, hence the static. Events left null
  // in it are not delivered.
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

// The listener on the registry itself, which passes its two events on to the PwRegistry methods.
// It is held on the heap because PipeWire links the hook in place.
struct PwRegistry::Events {
  PwRegistry* registry;
  spa_hook listener{};

  static void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                       const spa_dict* props) {
    assertLoopLocked();  // on the loop thread
    static_cast<Events*>(data)->registry->onGlobal(id, type, props);
  }
  static void onGlobalRemove(void* data, std::uint32_t id) {
    assertLoopLocked();  // on the loop thread
    static_cast<Events*>(data)->registry->onGlobalRemoved(id);
  }
  static const pw_registry_events* events() {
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

// Takes over the registry proxy, which the destructor destroys. The server announces the globals
// that already exist through this listener too, so no separate first listing is needed.
PwRegistry::PwRegistry(PwRegistryHooks hooks, pw_registry* registry)
    : hooks_(std::move(hooks)), registry_(registry), events_(new Events{this}) {
  pw_registry_add_listener(registry_, &events_->listener, Events::events(), events_.get());
}

PwRegistry::~PwRegistry() {
  // Bound proxies go first, then the listener, then the registry they came from; the hook must be
  // unlinked before events_ is freed.
  bound_.clear();
  spa_hook_remove(&events_->listener);
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
}

// Only sends the request: the mirror keeps the entry until the server reports the removal to
// onGlobalRemoved.
void PwRegistry::destroyGlobal(std::uint32_t id) { pw_registry_destroy(registry_, id); }

void PwRegistry::coreInfo(const spa_dict* dict) {
  // A missing or non-positive rate leaves the last known one in place.
  if (const auto rate = propNumber(propsOf(dict), "default.clock.rate"); rate && *rate > 0)
    mirror_.serverClockRate = static_cast<std::uint32_t>(*rate);
  changed();
}

void PwRegistry::changed() {
  // Counted before the hook runs, so that whoever it calls already sees the new generation.
  ++generation_;
  hooks_.changed();
}

// The event table must be the one for this type, as nothing checks the untyped pointer. Returns
// nullptr, with nothing stored, when no proxy could be made.
PwRegistry::Bound* PwRegistry::bind(std::uint32_t id, const char* type, std::uint32_t version, const void* events) {
  auto bound = std::make_unique<Bound>();
  bound->registry = this;
  bound->id = id;
  bound->proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, id, type, version, 0));
  if (!bound->proxy) return nullptr;
  pw_proxy_add_object_listener(bound->proxy, &bound->objectListener, events, bound.get());
  // The server answers a bind with the object's first events, so it counts as a request to wait
  // for.
  hooks_.requestSent();
  Bound* raw = bound.get();
  // Moving the pointer into the map leaves the object where it is, so the callback data given
  // above stays valid.
  bound_[id] = std::move(bound);
  return raw;
}

void PwRegistry::onGlobal(std::uint32_t id, const char* type, const spa_dict* dict) {
  PwProps props = propsOf(dict);
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    PwNode node{id, std::move(props)};
    const std::string_view mediaClass = propText(node.props, "media.class");
    // Passes "Audio/Sink" or "Stream/Output/Audio", for instance; "Video/Source" is dropped unless
    // it is a JACK node. A dropped node is neither mirrored nor bound.
    if (!mediaClass.starts_with("Audio/") && !mediaClass.starts_with("Stream/") &&
        mediaClass != kPwCaptureStreamClass && !isJackNode(node))
      return;
    // Worked out before the move below, because mediaClass looks into the properties that are
    // moved away.
    const bool device = isDeviceClass(mediaClass);
    // The entry must exist before any event of the bound node is handled, as the callbacks ignore
    // ids they do not find.
    mirror_.nodes[id] = std::move(node);
    if (Bound* bound = bind(id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, Bound::nodeEvents()); bound && device) {
      // With the bind rather than after the first info: one round trip less.
      bound->askFormat(SPA_PARAM_EnumFormat);
      bound->askFormat(SPA_PARAM_Format);
      bound->formatsAsked = true;
    }
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
    PwClient client;
    client.id = id;
    client.props = std::move(props);
    // The client can be identified from the global's properties alone; an info that brings more
    // makes it wait again.
    awaitIdentity(client);
    mirror_.clients[id] = std::move(client);
    bind(id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, Bound::clientEvents());
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
    // Ports and links are complete in their global's properties and need no bind. A missing number
    // reads as 0, a missing flag as false.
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
    Bound* bound = bind(id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, Bound::metadataEvents());
    if (!bound) return;
    // Set right after the bind, before the loop can deliver a property: onMetadataProperty decides
    // by this name what a key means.
    bound->metadataName = name;
    if (name == "default") {
      defaultMetadata_ = bound->proxy;
      mirror_.hasDefaultMetadata = true;
    }
  } else {
    // Types the mirror does not hold leave the generation alone and wake nobody.
    return;
  }
  changed();
}

// A removal tells only the id, not the type, so each map is tried; erasing an id that a map lacks
// does nothing.
void PwRegistry::onGlobalRemoved(std::uint32_t id) {
  const auto bound = bound_.find(id);
  if (bound != bound_.end()) {
    // Compared before the erase below destroys the proxy. What this metadata supplied is cleared
    // here, since no further event of it will come to do so.
    if (bound->second->proxy == defaultMetadata_) {
      defaultMetadata_ = nullptr;
      mirror_.hasDefaultMetadata = false;
      mirror_.defaultSourceName.clear();
      mirror_.defaultSinkName.clear();
      mirror_.streamTargets.clear();
    }
    bound_.erase(bound);
  }
  if (const auto client = mirror_.clients.find(id); client != mirror_.clients.end()) {
    mirror_.clients.erase(client);
  }
  mirror_.nodes.erase(id);
  mirror_.ports.erase(id);
  mirror_.links.erase(id);
  // Targets set for the removed object go too, or a later global given the same id would inherit
  // them.
  mirror_.streamTargets.erase(id);
  changed();
}
