#include "platform/pipewire/pipewire_owned_links.h"

#include <algorithm>
#include <set>

namespace {

// A link of ours that stops carrying buffers while its source runs, and stays so, has stalled:
// a session manager that started again reconfigures the nodes it finds, and the links through
// a reconfigured node can stay paused for good. It is made again within a few ms (while
// reconfiguring, a link drops out for about a ms, several times). One that never carried
// buffers is left as it is: the server has not taken it up, and making it again would not
// change that (an input port with more links than the server mixes keeps them waiting).
// Each time a pair's link is made again it is given twice as long, so that a server too
// busy to keep up is not asked again and again.
constexpr auto kStalledLinkAfterAtMost = std::chrono::milliseconds(1280);

}  // namespace

bool PwOwnedLinks::owns(std::uint32_t linkId) const {
  return std::any_of(links_.begin(), links_.end(),
                     [&](const auto& entry) { return entry.second.link && entry.second.link->globalId() == linkId; });
}

void PwOwnedLinks::sync(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& wanted) {
  if (!connection_.isConnected()) return;
  const PwMirror& graph = connection_.mirror();
  const std::set<std::pair<std::uint32_t, std::uint32_t>> wantedSet(wanted.begin(), wanted.end());
  // Links whose ports went are gone with them; links no longer wanted go.
  std::erase_if(links_, [&](const auto& entry) {
    return !wantedSet.count(entry.first) || !graph.ports.count(entry.first.first) ||
           !graph.ports.count(entry.first.second);
  });
  // Each pass is linear in the graph's links: a loopback tap owns one link per tapped port.
  std::set<std::uint32_t> ourIds;
  for (const auto& [pair, ours] : links_)
    if (ours.link && !ours.link->failed() && ours.link->globalId() != 0) ourIds.insert(ours.link->globalId());
  std::set<std::pair<std::uint32_t, std::uint32_t>> linkedByOthers;
  for (const auto& [id, link] : graph.links)
    if (!ourIds.count(id)) linkedByOthers.insert({link.outputPort, link.inputPort});
  const auto now = std::chrono::steady_clock::now();
  const auto sourceRuns = [&](std::uint32_t outputPort) {
    const auto port = graph.ports.find(outputPort);
    if (port == graph.ports.end()) return false;
    const auto node = graph.nodes.find(port->second.nodeId);
    return node != graph.nodes.end() && node->second.running;
  };
  for (const auto& pair : wantedSet) {
    Owned& ours = links_[pair];
    if (ours.link && !ours.link->failed()) {
      if (ours.link->linkActive()) {
        ours.patience = Owned{}.patience;
        continue;
      }
      if (!ours.link->linkWasActive() || !sourceRuns(pair.first)) continue;
      const auto stalledAt = ours.link->linkStateSince() + ours.patience;
      if (stalledAt > now) {
        connection_.recheckAt(stalledAt);
        continue;
      }
    } else if (linkedByOthers.count(pair)) {
      // A link of ours that the server refused or removed is made again, unless someone else
      // links the pair (the session manager, a moment before us).
      continue;
    } else if (ours.link && ours.retryAt > now) {
      // ... but no sooner than its patience allows: a server that refuses it (an input port
      // takes a bounded number of links) is not asked again on every change of the graph.
      connection_.recheckAt(ours.retryAt);
      continue;
    }
    const auto from = graph.ports.find(pair.first), to = graph.ports.find(pair.second);
    if (from == graph.ports.end() || to == graph.ports.end()) continue;
    // Made again, stalled or refused: the next time it is given twice as long.
    if (ours.link) ours.patience = std::min<std::chrono::milliseconds>(ours.patience * 2, kStalledLinkAfterAtMost);
    ours.link = connection_.createLink(from->second, to->second);
    ours.retryAt = now + ours.patience;
  }
}
