#pragma once
// What makes the program's capture stream hear the tapped processes. Unmuted: links from
// their output streams straight into the capture stream, whose input ports mix every link
// (the stereo mixdown), and the streams play on where they played. Muted: the streams are
// moved to a private sink through the default metadata, as the PulseAudio-protocol server
// moves streams, so that only the sink hears them, and the sink's monitor is linked to the
// capture stream (a JACK node, which no one moves, has its
// other links cut instead, and a guardian puts them back). It follows the graph: streams
// that appear while it runs are tapped too.
//
// The program owns every link its capture depends on: it makes them itself and makes them
// again when they vanish, so that a session manager that dies or restarts does not end the
// capture. Only a moved stream's links are the session manager's, while it runs.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/audio_hardware.h"
#include "platform/pipewire/pipewire_connection.h"
#include "platform/pipewire/pipewire_owned_links.h"
#include "platform/pipewire/pipewire_tap_guardian.h"
#include "platform/taps.h"

class PwTapRouting {
 public:
  // sinkNode: the private sink that muted streams are moved to (0 unmuted).
  PwTapRouting(PwConnection& connection, TapSelection selection, std::uint32_t sinkNode);
  ~PwTapRouting() CAT_REQUIRES_RELEASING(loopLock);
  PwTapRouting(const PwTapRouting&) = delete;
  PwTapRouting& operator=(const PwTapRouting&) = delete;

  // streamNode: the capture stream's node.
  void start(std::uint32_t streamNode) CAT_REQUIRES(loopLock);
  // Brings the routes in line with the graph; called after every change while started.
  void follow() CAT_REQUIRES(loopLock);
  // The tap takes other processes from now on: streams it no longer takes are unlinked, those
  // it takes now are linked (a muted tap's moved streams stay until the capture stops).
  void select(TapSelection selection) CAT_REQUIRES(loopLock);
  // Unlinks the tapped streams from the capture before it goes: moved streams are sent back
  // where they played (by the session manager, else by links of ours that stay), then every
  // link of ours is removed. With the server gone it skips what it cannot reach.
  void stop() CAT_REQUIRES_RELEASING(loopLock);

 private:
  struct Moved {
    std::string serial;  // object.serial: an id taken over by a new node is not ours
    std::string home;    // node.name of the sink it played into before the move
    // Its target entries as its user left them: before the move, or as they moved it last
    // while it was tapped. The stop puts them back, values and types, so that the stream
    // plays where it did and the session manager remembers what it remembered.
    PwTargetEntries userTargets;
  };
  // Whether this target entry sends a stream to the capture.
  bool targetsCapture(std::string_view key, std::string_view value) const CAT_REQUIRES(loopLock);
  // The stream's target entries that do not send it to the capture.
  PwTargetEntries usersTargetsOf(std::uint32_t node) const CAT_REQUIRES(loopLock);
  // The user moved a tapped stream elsewhere: its target entries show a value that is neither
  // the capture nor what the user had set.
  bool movedByUser(std::uint32_t node, const Moved& moved) const CAT_REQUIRES(loopLock);
  void restoreTargets(std::uint32_t node, const PwTargetEntries& entries) CAT_REQUIRES(loopLock);
  // A guardian that knows every cut link and, with targets, every moved stream's targets
  // takes over from the last one.
  void renewGuardian(bool withTargets) CAT_REQUIRES(loopLock);
  // Clears the target of a stream that something else sent to the capture.
  void releaseStream(std::uint32_t node) CAT_REQUIRES(loopLock);
  // An untapped stream that the session manager linked to the private sink anyway (it may
  // link by the target it remembers before it reads the one we cleared, and then keeps the
  // link): it is sent to the default sink by its target, which is cleared again once it
  // plays there, so that it follows the default as before.
  struct StreamPlaces {
    bool inSink = false;     // linked into the private sink
    bool elsewhere = false;  // linked into anything else
  };
  // homeSink: the default sink's node, 0 when there is none.
  void sendUntappedHome(std::uint32_t node, const StreamPlaces& places, std::uint32_t homeSink) CAT_REQUIRES(loopLock);
  // Notes a stream that is to be moved to the capture (what its user had set, where it
  // played); follow() moves every one it noted, once a guardian knows them.
  void noteMove(std::uint32_t id, const PwNode& stream) CAT_REQUIRES(loopLock);
  // Sends a stream to a node by its target entries.
  void pointAt(std::uint32_t stream, std::uint32_t target) CAT_REQUIRES(loopLock);
  std::string_view serialOf(std::uint32_t node) const CAT_REQUIRES(loopLock);
  std::string homeOf(std::uint32_t node) const CAT_REQUIRES(loopLock);
  void sendHome(const std::vector<std::uint32_t>& streams) CAT_REQUIRES_RELEASING(loopLock);
  // Cuts the links of a muted JACK node to anything but the capture.
  void cutOtherLinks(std::uint32_t node) CAT_REQUIRES(loopLock);
  // Has the cut links made again, and waits (bounded, letting the lock go) until they are.
  void restoreCutLinks() CAT_REQUIRES_RELEASING(loopLock);

  PwConnection& connection_;
  TapSelection selection_ CAT_GUARDED_BY(loopLock);
  std::uint32_t sinkNode_;
  std::uint32_t streamNode_ CAT_GUARDED_BY(loopLock) = 0;
  std::uint32_t intoNode_ CAT_GUARDED_BY(loopLock) = 0;  // where tapped streams go: the sink, else the capture
  bool started_ CAT_GUARDED_BY(loopLock) = false;
  PwConnection::ListenerId listener_ CAT_GUARDED_BY(loopLock) = 0;
  // The session manager went away while streams were moved: their links are ours from then
  // on.
  bool linkMovedStreams_ CAT_GUARDED_BY(loopLock) = false;
  // ... and the metadata that held their targets went with it.
  bool retarget_ CAT_GUARDED_BY(loopLock) = false;
  PwOwnedLinks links_ CAT_GUARDED_BY(loopLock);
  std::map<std::uint32_t, Moved> moved_ CAT_GUARDED_BY(loopLock);           // stream node id -> what we know of it
  std::vector<PortPair> cut_ CAT_GUARDED_BY(loopLock);                      // links of JACK nodes we cut
  std::vector<std::uint32_t> cutting_ CAT_GUARDED_BY(loopLock);             // their ids, until they are gone
  std::map<std::uint32_t, std::string> sentHome_ CAT_GUARDED_BY(loopLock);  // untapped stream -> its serial
  PwTapGuardian guardian_ CAT_GUARDED_BY(loopLock);
};
