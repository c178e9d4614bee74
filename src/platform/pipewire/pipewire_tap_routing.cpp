#include "platform/pipewire/pipewire_tap_routing.h"

#include <pipewire/pipewire.h>

#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>

#include "platform/pipewire/pipewire_port_routing.h"

namespace {

// How long the session manager may take to send a stream back where it played.
constexpr auto kSendBackTimeout = std::chrono::milliseconds(500);
constexpr auto kLeaveSinkTimeout = std::chrono::milliseconds(300);
constexpr auto kRestoreTimeout = std::chrono::milliseconds(1000);

using PortPairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The node's audio ports in one direction (monitor ports apart), in the graph's order.
std::vector<const PwPort*> portsOf(const PwMirror& graph, std::uint32_t node, bool output, bool monitor) {
  std::vector<const PwPort*> ports;
  for (const auto& [id, port] : graph.ports)
    if (port.nodeId == node && port.isOutput == output && port.isMonitor == monitor) ports.push_back(&port);
  return ports;
}

// The links that carry a playing node's ports into the capture's left and right.
PortPairs tapPairs(const std::vector<const PwPort*>& outputs, const std::vector<const PwPort*>& inputs) {
  PortPairs pairs;
  for (const auto& [output, channels] : stereoTargetsOfPorts(outputs))
    for (std::string_view channel : channels)
      for (const PwPort* input : inputs)
        if (input->channel == channel) pairs.emplace_back(output->id, input->id);
  return pairs;
}

bool linksNodeTo(const PwMirror& graph, std::uint32_t from, std::uint32_t to) {
  return std::any_of(graph.links.begin(), graph.links.end(), [&](const auto& entry) {
    return entry.second.outputNode == from && entry.second.inputNode == to;
  });
}

}  // namespace

// ---- the routing -------------------------------------------------------------------------

PwTapRouting::PwTapRouting(PwConnection& connection, TapSelection selection, std::uint32_t sinkNode)
    : connection_(connection), selection_(std::move(selection)), sinkNode_(sinkNode), links_(connection) {}

PwTapRouting::~PwTapRouting() {
  if (started_) stop();
}

void PwTapRouting::start(std::uint32_t streamNode) {
  streamNode_ = streamNode;
  intoNode_ = sinkNode_ != 0 ? sinkNode_ : streamNode_;
  started_ = true;
  // Streams that appear while the tap runs join it; links that vanish are made again.
  if (listener_ == 0)
    listener_ = connection_.addChangeListener([this] {
      connection_.assertLocked();  // on the loop thread
      follow();
    });
  follow();
}

std::string PwTapRouting::homeOf(std::uint32_t node) const {
  const PwMirror& graph = connection_.mirror();
  for (const auto& [id, link] : graph.links) {
    if (link.outputNode != node || link.inputNode == intoNode_) continue;
    const auto peer = graph.nodes.find(link.inputNode);
    if (peer != graph.nodes.end() && propText(peer->second.props, "media.class") == "Audio/Sink")
      return std::string(propText(peer->second.props, "node.name"));
  }
  return graph.defaultSinkName;
}

std::string_view PwTapRouting::serialOf(std::uint32_t node) const {
  const auto found = connection_.mirror().nodes.find(node);
  return found == connection_.mirror().nodes.end() ? "" : propText(found->second.props, "object.serial");
}

bool PwTapRouting::targetsCapture(std::string_view key, std::string_view value) const {
  if (key == "target.node") return value == std::to_string(intoNode_);
  const std::string_view serial = serialOf(intoNode_);
  return key == "target.object" && !serial.empty() && value == serial;
}

void PwTapRouting::pointAt(std::uint32_t stream, std::uint32_t target) {
  // As the PulseAudio-protocol server moves a stream: both keys, the id and the serial.
  connection_.setDefaultMetadata(stream, "target.node", "Spa:Id", std::to_string(target).c_str());
  const std::string serial(serialOf(target));
  if (!serial.empty()) connection_.setDefaultMetadata(stream, "target.object", "Spa:Id", serial.c_str());
}

PwTargetEntries PwTapRouting::usersTargetsOf(std::uint32_t node) const {
  PwTargetEntries entries;
  const auto targets = connection_.mirror().streamTargets.find(node);
  if (targets == connection_.mirror().streamTargets.end()) return entries;
  for (const auto& [key, entry] : targets->second)
    if (!targetsCapture(key, entry.value)) entries.emplace(key, entry);
  return entries;
}

bool PwTapRouting::movedByUser(std::uint32_t node, const Moved& moved) const {
  // Our own writes come back in order, so an entry that is not the capture's is either still
  // the user's old one or one the user wrote since.
  for (const auto& [key, entry] : usersTargetsOf(node)) {
    const auto known = moved.userTargets.find(key);
    if (known == moved.userTargets.end() || known->second != entry) return true;
  }
  return false;
}

void PwTapRouting::noteMove(std::uint32_t id, const PwNode& stream) {
  const auto [movedIt, first] = moved_.try_emplace(id);
  Moved& moved = movedIt->second;
  if (first) {
    moved = Moved{std::string(propText(stream.props, "object.serial")), homeOf(id), usersTargetsOf(id)};
  } else {
    // Moved by the user while tapped (a key they wrote replaces ours; one they left keeps
    // what it had): where it goes when the capture stops.
    for (auto& [key, entry] : usersTargetsOf(id)) moved.userTargets[key] = entry;
  }
}

void PwTapRouting::restoreTargets(std::uint32_t node, const PwTargetEntries& entries) {
  // Deleted first: a session manager that remembers a target on each change ends with the
  // value set.
  for (const std::string_view key : kPwStreamTargetKeys)
    if (!entries.count(key)) connection_.setDefaultMetadata(node, std::string(key).c_str(), nullptr, nullptr);
  for (const auto& [key, entry] : entries)
    connection_.setDefaultMetadata(node, key.c_str(), entry.type.empty() ? nullptr : entry.type.c_str(),
                                   entry.value.c_str());
}

void PwTapRouting::renewGuardian(bool withTargets) {
  std::vector<StreamTargets> targets;
  if (withTargets)
    for (const auto& [id, moved] : moved_) targets.push_back(StreamTargets{id, moved.userTargets});
  if (cut_.empty() && targets.empty()) {
    dismissTapGuardian(guardian_);
    return;
  }
  PwTapGuardian next = startTapGuardian(cut_, targets);
  dismissTapGuardian(guardian_);
  guardian_ = next;
}

void PwTapRouting::select(TapSelection selection) {
  selection_ = std::move(selection);
  follow();
}

void PwTapRouting::follow() {
  if (!started_ || !connection_.isConnected()) return;
  const PwMirror& graph = connection_.mirror();
  if (!graph.nodes.count(streamNode_) || !graph.nodes.count(intoNode_)) return;
  const bool muted = selection_.muted;

  // A moved stream that went; its id may already name a new node, which the guardian must
  // not touch.
  const std::size_t movedBefore = moved_.size();
  std::erase_if(moved_, [&](const auto& entry) {
    const auto node = graph.nodes.find(entry.first);
    return node == graph.nodes.end() || propText(node->second.props, "object.serial") != entry.second.serial;
  });
  if (moved_.size() != movedBefore) renewGuardian(true);
  if (!graph.hasDefaultMetadata && !moved_.empty()) linkMovedStreams_ = retarget_ = true;

  const auto streamInputs = portsOf(graph, streamNode_, false, false);
  const auto intoInputs = portsOf(graph, intoNode_, false, false);
  PortPairs wanted;
  // Muted, the sink's monitor into the capture.
  if (sinkNode_ != 0) wanted = channelPairs(portsOf(graph, sinkNode_, true, true), streamInputs);

  // Muted: where each stream plays, and the default sink, told once for every untapped stream.
  std::unordered_map<std::uint32_t, StreamPlaces> places;
  std::uint32_t homeSink = 0;
  if (muted) {
    for (const auto& [id, link] : graph.links) {
      StreamPlaces& place = places[link.outputNode];
      (link.inputNode == sinkNode_ ? place.inSink : place.elsewhere) = true;
    }
    for (const auto& [id, node] : graph.nodes)
      if (id != sinkNode_ && propText(node.props, "node.name") == graph.defaultSinkName &&
          propText(node.props, "media.class") == "Audio/Sink")
        homeSink = id;
    std::erase_if(sentHome_, [&](const auto& entry) {
      const auto stream = graph.nodes.find(entry.first);
      return stream == graph.nodes.end() || propText(stream->second.props, "object.serial") != entry.second;
    });
  }

  // Loopback hears each application's own sound once: from its stream, not again from the
  // filter of an effects chain it plays into.
  const bool global = selection_.kind == TapKind::stereoGlobalTapButExcludeProcesses;
  const auto filterGroups = global ? filterSinkGroups(graph) : std::set<std::string, std::less<>>();
  std::vector<std::uint32_t> toMove;
  for (const auto& [id, node] : graph.nodes) {
    if (!isPlaybackNode(graph, node)) continue;
    if (!isApplicationNode(graph, node) || isFilterReplay(node, filterGroups) ||
        !tapTakesStream(selection_, nodeProcess(graph, node))) {
      // The session manager remembers a moved stream's target under a key such as its
      // media role, and sends the next stream with that key to the same node: an untapped
      // stream sent here is sent back.
      if (muted && !moved_.count(id)) {
        releaseStream(id);
        sendUntappedHome(id, places[id], homeSink);
      }
      continue;
    }
    // A stream that may not be moved, a JACK node (which no one moves), or a graph without a
    // session manager's metadata, is still heard through links.
    const bool jack = isJackNode(node);
    const bool movable = muted && !jack && propText(node.props, "node.dont-move") != "true";
    // Moved once; a session manager started again has new metadata without our keys, and a
    // user who moves it elsewhere while it is tapped has it moved back.
    const auto known = moved_.find(id);
    if (movable && graph.hasDefaultMetadata && (known == moved_.end() || retarget_ || movedByUser(id, known->second))) {
      noteMove(id, node);
      toMove.push_back(id);
    }
    const bool moved = moved_.count(id) != 0;
    // The session manager links a moved stream to the capture while it runs (and shapes the
    // stream's ports to the capture's channels on the way).
    if (moved && !linkMovedStreams_) continue;
    // Ports of a stream that has none yet are linked when they appear.
    const auto pairs = tapPairs(portsOf(graph, id, true, false), intoInputs);
    wanted.insert(wanted.end(), pairs.begin(), pairs.end());
    if (muted && jack) cutOtherLinks(id);
  }
  if (graph.hasDefaultMetadata) retarget_ = false;
  // One guardian for every stream moved now, which knows their targets before they change.
  if (!toMove.empty()) renewGuardian(true);
  for (const std::uint32_t id : toMove) pointAt(id, intoNode_);
  links_.sync(wanted);
}

void PwTapRouting::cutOtherLinks(std::uint32_t node) {
  const PwMirror& graph = connection_.mirror();
  std::erase_if(cutting_, [&](std::uint32_t link) { return !graph.links.count(link); });
  const auto others = linksTowardsOthers(graph, node, intoNode_);
  bool more = false;
  for (const PwLink& link : others) {
    const PortPair ports{link.outputPort, link.inputPort};
    if (std::find(cut_.begin(), cut_.end(), ports) != cut_.end()) continue;
    cut_.push_back(ports);
    more = true;
  }
  // The guardian knows a link before it goes, so that no end of ours can lose it.
  if (more) {
    renewGuardian(true);
    if (guardian_.pid < 0) return;  // unmuted rather than lost for good
  }
  for (const PwLink& link : others) {
    if (std::find(cutting_.begin(), cutting_.end(), link.id) != cutting_.end()) continue;
    cutting_.push_back(link.id);
    connection_.destroyGlobal(link.id);
  }
}

void PwTapRouting::restoreCutLinks() {
  if (cut_.empty()) return;
  relinkThroughTapGuardian(guardian_);
  const auto restored = [&] {
    connection_.assertLocked();  // waitUntil asks with the lock held
    const PwMirror& graph = connection_.mirror();
    for (const PortPair& ports : cut_) {
      if (!graph.ports.count(ports.first) || !graph.ports.count(ports.second)) continue;  // gone with its node
      const bool linked = std::any_of(graph.links.begin(), graph.links.end(), [&](const auto& entry) {
        return entry.second.outputPort == ports.first && entry.second.inputPort == ports.second;
      });
      if (!linked) return false;
    }
    return true;
  };
  if (connection_.isConnected())
    connection_.waitUntil(
        [&] {
          connection_.assertLocked();
          return !connection_.isConnected() || restored();
        },
        kRestoreTimeout);
  cut_.clear();
  cutting_.clear();
}

void PwTapRouting::releaseStream(std::uint32_t node) {
  const auto targets = connection_.mirror().streamTargets.find(node);
  if (targets == connection_.mirror().streamTargets.end()) return;
  const bool toCapture = std::any_of(targets->second.begin(), targets->second.end(), [&](const auto& entry) {
    connection_.assertLocked();  // asked here, under the lock
    return targetsCapture(entry.first, entry.second.value);
  });
  if (!toCapture) return;
  restoreTargets(node, {});
}

void PwTapRouting::sendUntappedHome(std::uint32_t node, const StreamPlaces& places, std::uint32_t homeSink) {
  const PwMirror& graph = connection_.mirror();
  const auto sent = sentHome_.find(node);
  if (sent != sentHome_.end()) {
    if (places.inSink || !places.elsewhere) return;  // still on its way
    restoreTargets(node, {});
    sentHome_.erase(sent);
    return;
  }
  const auto home = graph.nodes.find(homeSink);
  const auto stream = graph.nodes.find(node);
  if (!places.inSink || home == graph.nodes.end() || stream == graph.nodes.end()) return;
  pointAt(node, homeSink);
  sentHome_[node] = std::string(propText(stream->second.props, "object.serial"));
}

void PwTapRouting::sendHome(const std::vector<std::uint32_t>& streams) {
  const PwMirror& graph = connection_.mirror();
  // Played elsewhere than into the capture: back home.
  const auto isHome = [&](std::uint32_t stream) {
    connection_.assertLocked();  // asked here and by waitUntil, under the lock
    for (const auto& [id, link] : graph.links)
      if (link.outputNode == stream && link.inputNode != intoNode_ && link.inputNode != streamNode_) return true;
    return false;
  };
  // The session manager sends back the streams it routes: after it has started again, only
  // those it has linked to the capture itself (WirePlumber 0.4 leaves the streams it finds
  // alone, and waiting for it would hold up the stop).
  const auto routedBySession = [&](std::uint32_t stream) {
    return std::any_of(graph.links.begin(), graph.links.end(), [&](const auto& entry) {
      connection_.assertLocked();  // asked here, under the lock
      return entry.second.outputNode == stream && entry.second.inputNode == intoNode_ && !links_.owns(entry.first);
    });
  };
  const bool sessionSendsBack =
      graph.hasDefaultMetadata && (!linkMovedStreams_ || std::any_of(streams.begin(), streams.end(), routedBySession));
  if (sessionSendsBack) {
    connection_.waitUntil(
        [&] {
          connection_.assertLocked();
          return !connection_.isConnected() || std::all_of(streams.begin(), streams.end(), isHome);
        },
        kSendBackTimeout);
  }
  if (!connection_.isConnected()) return;
  // No session manager took them back (none runs, or one started again that leaves the
  // streams it found alone): links of ours that stay after we have gone.
  for (const std::uint32_t stream : streams) {
    if (isHome(stream)) continue;
    const auto moved = moved_.find(stream);
    if (moved == moved_.end()) continue;
    std::uint32_t home = 0;
    for (const auto& [id, node] : graph.nodes)
      if (propText(node.props, "node.name") == moved->second.home && id != intoNode_) home = id;
    if (home == 0) continue;
    for (const auto& [from, to] :
         channelPairs(portsOf(graph, stream, true, false), portsOf(graph, home, false, false))) {
      const auto output = graph.ports.find(from), input = graph.ports.find(to);
      if (output == graph.ports.end() || input == graph.ports.end()) continue;
      if (auto link = connection_.createLink(output->second, input->second, true)) link->keep();
    }
  }
}

void PwTapRouting::stop() {
  started_ = false;
  if (listener_ != 0) connection_.removeChangeListener(listener_);
  listener_ = 0;
  if (!connection_.isConnected()) {
    // The guardian puts back the links and the targets once the server is there again.
    relinkThroughTapGuardian(guardian_);
    cut_.clear();
    cutting_.clear();
    links_.clear();
    moved_.clear();
    return;
  }
  std::vector<std::uint32_t> movedBack;
  const PwMirror& graph = connection_.mirror();
  for (const auto& [id, moved] : moved_) {
    const auto node = graph.nodes.find(id);
    // An id taken over by a new node is not ours to touch.
    if (node == graph.nodes.end() || propText(node->second.props, "object.serial") != moved.serial) continue;
    restoreTargets(id, moved.userTargets);
    movedBack.push_back(id);
  }
  // The targets are back (the server reads what we sent even if we die now); the guardian
  // keeps only the links.
  if (!moved_.empty()) renewGuardian(false);
  // Back on the speakers before it leaves the capture, so that it is never unheard (the
  // guardian puts the links back even with the server gone and started again).
  restoreCutLinks();
  if (!movedBack.empty()) sendHome(movedBack);
  // The tapped streams are unlinked from the capture before it goes.
  links_.clear();
  moved_.clear();
  if (movedBack.empty() || !connection_.isConnected()) return;
  // A stream whose peer vanishes under it can be left paused: let the session manager take
  // its own links to the capture away before the capture goes.
  connection_.waitUntil(
      [&] {
        connection_.assertLocked();
        return !connection_.isConnected() ||
               std::none_of(movedBack.begin(), movedBack.end(), [&](std::uint32_t stream) {
                 connection_.assertLocked();
                 return linksNodeTo(connection_.mirror(), stream, intoNode_);
               });
      },
      kLeaveSinkTimeout);
}
