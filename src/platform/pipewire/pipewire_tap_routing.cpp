#include "platform/pipewire/pipewire_tap_routing.h"

#include <pipewire/pipewire.h>

#include <algorithm>
#include <string>

#include "platform/pipewire/pipewire_jack_nodes.h"

namespace {

constexpr auto kLeaveSinkTimeout = std::chrono::milliseconds(1000);

std::unique_ptr<PwCreatedObject> makeLink(PipewireConnection& connection, const PwPort& from, const PwPort& to) {
  const std::string outputNode = std::to_string(from.nodeId), outputPort = std::to_string(from.id);
  const std::string inputNode = std::to_string(to.nodeId), inputPort = std::to_string(to.id);
  const spa_dict_item items[] = {
      {PW_KEY_LINK_OUTPUT_NODE, outputNode.c_str()},
      {PW_KEY_LINK_OUTPUT_PORT, outputPort.c_str()},
      {PW_KEY_LINK_INPUT_NODE, inputNode.c_str()},
      {PW_KEY_LINK_INPUT_PORT, inputPort.c_str()},
      {PW_KEY_OBJECT_LINGER, "false"},
  };
  spa_dict dict{};
  dict.items = items;
  dict.n_items = sizeof items / sizeof items[0];
  return connection.createObject("link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, dict);
}

}  // namespace

bool isTappedProcess(const PwTapSelection& selection, std::int32_t pid) {
  if (pid <= 0) return false;
  const bool listed = std::find(selection.pids.begin(), selection.pids.end(), pid) != selection.pids.end();
  return selection.kind == TapKind::stereoMixdownOfProcesses ? listed : !listed;
}

PwTapRouting::PwTapRouting(PipewireConnection& connection, PwTapSelection selection, std::uint32_t sinkNode)
    : connection_(connection), selection_(std::move(selection)), sinkNode_(sinkNode) {}

PwTapRouting::~PwTapRouting() {
  if (started_) stop();
}

void PwTapRouting::start() {
  started_ = true;
  // Streams that appear while the tap runs join it.
  if (listener_ == 0) listener_ = connection_.addChangeListener([this] { follow(); });
  follow();
}

bool PwTapRouting::wantsLinks(const PwNode& stream) const {
  // A stream that may not be moved, or a graph without a session manager's metadata,
  // is still heard through links.
  return !selection_.muted || !connection_.mirror().hasDefaultMetadata ||
         propText(stream.props, "node.dont-move") == "true" || isJackNode(stream);
}

void PwTapRouting::follow() {
  if (!started_) return;
  const PwGraphMirror& graph = connection_.mirror();
  const auto sink = graph.nodes.find(sinkNode_);
  if (sink == graph.nodes.end()) return;

  // Links whose ports went are gone with them. Refused links stay recorded, so that they
  // are not asked for again on every change.
  std::erase_if(links_, [&](const auto& entry) {
    return !graph.ports.count(entry.first.first) || !graph.ports.count(entry.first.second);
  });
  // A moved stream that went; its id may already name a new node.
  std::erase_if(moved_, [&](const auto& entry) {
    const auto node = graph.nodes.find(entry.first);
    return node == graph.nodes.end() || propText(node->second.props, "object.serial") != entry.second;
  });

  std::map<std::string_view, const PwPort*> sinkInputs;
  std::map<std::uint32_t, std::vector<const PwPort*>> outputsByNode;
  for (const auto& [id, port] : graph.ports) {
    if (port.nodeId == sinkNode_ && !port.isOutput && !port.isMonitor) sinkInputs[port.channel] = &port;
    if (port.isOutput && !port.isMonitor) outputsByNode[port.nodeId].push_back(&port);
  }

  const std::string sinkId = std::to_string(sinkNode_);
  const std::string sinkSerial(propText(sink->second.props, "object.serial"));
  for (const auto& [id, node] : graph.nodes) {
    if (!isPlaybackNode(graph, node)) continue;
    if (!isTappedProcess(selection_, nodeProcess(graph, node))) {
      // The session manager remembers a moved stream's target under a key such as its
      // media role, and sends the next stream with that key to the same sink: an untapped
      // stream sent here is sent back.
      if (!moved_.count(id)) releaseStream(id);
      continue;
    }
    if (!wantsLinks(node)) {
      if (moved_.count(id)) continue;
      // As the PulseAudio-protocol server moves a stream: both keys, the id and the serial.
      connection_.setDefaultMetadata(id, "target.node", "Spa:Id", sinkId.c_str());
      if (!sinkSerial.empty()) connection_.setDefaultMetadata(id, "target.object", "Spa:Id", sinkSerial.c_str());
      moved_[id] = std::string(propText(node.props, "object.serial"));
      continue;
    }
    // Ports of a stream that has none yet are linked when they appear.
    for (const auto& [output, channels] : stereoTargetsOfPorts(outputsByNode[id])) {
      for (std::string_view channel : channels) {
        const auto input = sinkInputs.find(channel);
        if (input == sinkInputs.end()) continue;
        const auto key = std::make_pair(output->id, input->second->id);
        if (links_.count(key)) continue;
        links_[key] = makeLink(connection_, *output, *input->second);
      }
    }
    if (selection_.muted && isJackNode(node)) cutOtherLinks(id);
  }
}

void PwTapRouting::cutOtherLinks(std::uint32_t node) {
  const PwGraphMirror& graph = connection_.mirror();
  std::erase_if(cutting_, [&](std::uint32_t link) { return !graph.links.count(link); });
  const auto others = linksTowardsOthers(graph, node, sinkNode_);
  bool more = false;
  for (const PwLink& link : others) {
    const PortPair ports{link.outputPort, link.inputPort};
    if (std::find(cut_.begin(), cut_.end(), ports) != cut_.end()) continue;
    cut_.push_back(ports);
    more = true;
  }
  // The guardian knows a link before it goes, so that no end of ours can lose it.
  if (more) {
    RelinkGuardian next = startRelinkGuardian(cut_);
    dismissRelinkGuardian(guardian_);
    guardian_ = next;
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
  releaseRelinkGuardian(guardian_);
  const auto restored = [&] {
    const PwGraphMirror& graph = connection_.mirror();
    for (const PortPair& ports : cut_) {
      if (!graph.ports.count(ports.first) || !graph.ports.count(ports.second)) continue;  // gone with its node
      const bool linked = std::any_of(graph.links.begin(), graph.links.end(), [&](const auto& entry) {
        return entry.second.outputPort == ports.first && entry.second.inputPort == ports.second;
      });
      if (!linked) return false;
    }
    return true;
  };
  connection_.waitUntil(restored, kLeaveSinkTimeout);
  cut_.clear();
  cutting_.clear();
}

void PwTapRouting::releaseStream(std::uint32_t node) {
  const auto targets = connection_.mirror().streamTargets.find(node);
  if (targets == connection_.mirror().streamTargets.end()) return;
  const auto sink = connection_.mirror().nodes.find(sinkNode_);
  const std::string sinkId = std::to_string(sinkNode_);
  const std::string_view sinkSerial =
      sink == connection_.mirror().nodes.end() ? std::string_view() : propText(sink->second.props, "object.serial");
  const bool toSink = propText(targets->second, "target.node") == sinkId ||
                      (!sinkSerial.empty() && propText(targets->second, "target.object") == sinkSerial);
  if (!toSink) return;
  connection_.setDefaultMetadata(node, "target.node", nullptr, nullptr);
  connection_.setDefaultMetadata(node, "target.object", nullptr, nullptr);
}

void PwTapRouting::stop() {
  started_ = false;
  if (listener_ != 0) connection_.removeChangeListener(listener_);
  listener_ = 0;
  // Back on the speakers before it leaves the sink, so that it is never unheard.
  restoreCutLinks();
  links_.clear();
  std::vector<std::uint32_t> movedBack;
  const PwGraphMirror& graph = connection_.mirror();
  for (const auto& [id, serial] : moved_) {
    const auto node = graph.nodes.find(id);
    // An id taken over by a new node is not ours to clear.
    if (node == graph.nodes.end() || propText(node->second.props, "object.serial") != serial) continue;
    connection_.setDefaultMetadata(id, "target.node", nullptr, nullptr);
    connection_.setDefaultMetadata(id, "target.object", nullptr, nullptr);
    movedBack.push_back(id);
  }
  moved_.clear();
  if (movedBack.empty()) return;
  // A stream whose peer vanishes under it can be left paused: let the session manager
  // move it back before the sink goes.
  connection_.waitUntil(
      [&] {
        for (const auto& [id, link] : connection_.mirror().links)
          if (link.inputNode == sinkNode_ &&
              std::find(movedBack.begin(), movedBack.end(), link.outputNode) != movedBack.end())
            return false;
        return true;
      },
      kLeaveSinkTimeout);
}
