#pragma once
// What makes a private sink hear the tapped processes: links from their output streams to
// the sink (they still play where they played), or, when muted, their streams moved to the
// sink through the default metadata, so that only the sink hears them (a JACK node, which no
// one moves, has its other links cut instead, and a guardian puts them back). It follows the
// graph: streams that appear while it runs are tapped too.

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "audio/audio_hardware.h"
#include "platform/pipewire/pipewire_connection.h"
#include "platform/pipewire/relink_guardian.h"

struct PwTapSelection {
  TapKind kind = TapKind::stereoMixdownOfProcesses;
  std::vector<std::int32_t> pids;  // the processes tapped, or those left out of a global tap
  bool muted = false;
};

// Whether an output stream of the given process belongs to the tap. Streams of no listed
// process (the sound system's own) belong to no tap.
bool isTappedProcess(const PwTapSelection& selection, std::int32_t pid);

class PwTapRouting {
 public:
  PwTapRouting(PipewireConnection& connection, PwTapSelection selection, std::uint32_t sinkNode);
  ~PwTapRouting();  // loop lock held
  PwTapRouting(const PwTapRouting&) = delete;
  PwTapRouting& operator=(const PwTapRouting&) = delete;

  // All with the loop lock held.
  void start();
  // Brings the routes in line with the graph; runs after every change while started.
  void follow();
  // Removes every link and clears every metadata key it set, then waits (bounded) until
  // the moved streams have left the sink.
  void stop();
  bool isStarted() const { return started_; }

 private:
  bool wantsLinks(const PwNode& stream) const;
  // Clears the target of a stream that something else sent to the sink.
  void releaseStream(std::uint32_t node);
  // Cuts the links of a muted JACK node to anything but the sink.
  void cutOtherLinks(std::uint32_t node);
  // Has the cut links made again, and waits (bounded) until they are.
  void restoreCutLinks();

  PipewireConnection& connection_;
  PwTapSelection selection_;
  std::uint32_t sinkNode_;
  bool started_ = false;
  PipewireConnection::ListenerId listener_ = 0;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::unique_ptr<PwCreatedObject>> links_;
  std::map<std::uint32_t, std::string> moved_;  // stream node id -> its object.serial
  std::vector<PortPair> cut_;                   // links of JACK nodes we cut
  std::vector<std::uint32_t> cutting_;          // their ids, until they are gone
  RelinkGuardian guardian_;
};
