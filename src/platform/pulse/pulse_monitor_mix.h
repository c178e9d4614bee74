#pragma once
// The sum of a tap's record streams: the tap sink's monitor (the clock, kPaMixClock) and the
// monitors of the tapped sink inputs that are heard where they play. One stream leads: the
// capture takes its blocks as they come, so that what it records reaches the capture at once.
// The first monitor that delivers leads for as long as it delivers; once it has delivered
// nothing for lapseFrames of the clock (its player paused), or is removed, the clock leads
// again, until a monitor delivers. Every other stream is added onto the leader's blocks, in no
// fixed order with them (the server's cycles of different sinks): it contributes once it
// holds a margin (primeFrames at first), and after it ran dry waits for a margin one
// primeFrames wider (up to half the backlog), so that its blocks are not cut into pieces with
// holes between; a stream that holds more than backlogFrames (it was held up, or its sink's
// clock runs ahead) drops its oldest frames down to its margin, so the capture never falls
// behind.
//
// The connection's loop thread pushes (the record streams' callbacks), with the loop's lock
// held; the capture's blocks go out from inside push.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "audio/audio_hardware.h"
#include "platform/loop_lock.h"

constexpr std::uint32_t kPaMixClock = 0xFFFFFFFFu;  // the tap sink's monitor, never a sink input's index

// The clock carries only what the routes' loopbacks play into the tap sink. Until there is one
// it brings silence, in long blocks: the tap sink renders, and the program wakes for it, a
// fifth as often. Then it brings audio, in short blocks.
constexpr std::uint32_t kPaMixClockIdleFragmentMs = 100;
constexpr std::uint32_t kPaMixClockFragmentMs = 20;
// A leading monitor that delivered nothing for 100 ms of the clock (its player paused) lapses,
// and never within two of the clock's blocks.
inline std::size_t paMixLapseFrames(std::uint32_t rate, std::uint32_t clockFragmentMs) {
  return std::size_t(rate) * std::max<std::uint32_t>(100, 2 * clockFragmentMs) / 1000;
}

class PaMonitorMix {
 public:
  // One block for the capture, interleaved.
  using Output = std::function<void(const float* samples, std::size_t frames)>;

  PaMonitorMix(std::uint32_t channels, std::size_t primeFrames, std::size_t backlogFrames, std::size_t lapseFrames);

  // Where the blocks go; none (after the capture stopped): nowhere.
  void setOutput(Output output) CAT_REQUIRES(loopLock);
  // Interleaved frames of a stream: a sink input's index, or kPaMixClock. Samples null: that
  // many frames of silence.
  void push(std::uint32_t stream, const float* samples, std::size_t frames) CAT_REQUIRES(loopLock);
  // The sink input is gone: what it left is dropped.
  void remove(std::uint32_t stream) CAT_REQUIRES(loopLock);
  // Whether the clock brings anything but silence (something plays into the tap sink), and
  // after how many of its frames a leader lapses (more than one of its blocks: the leader's
  // come in between). A silent clock is never added: it holds only what came since the
  // leader's last block, which is what it brings out when the leader lapses, so that the
  // capture's time runs on through a pause whatever the clock's blocks.
  void setClock(bool carriesAudio, std::size_t lapseFrames) CAT_REQUIRES(loopLock);
  bool clockCarriesAudio() const CAT_REQUIRES(loopLock) { return clockCarriesAudio_; }

  std::uint32_t channels() const { return channels_; }

 private:
  struct Queue {
    std::deque<float> samples;
    bool primed = false;
    std::size_t margin = 0;  // frames
  };
  void lead(std::uint32_t stream) CAT_REQUIRES(loopLock);
  // Everything the leader holds, with what the others have for as many frames, to the output.
  void emit() CAT_REQUIRES(loopLock);
  void addFollower(Queue& queue, float* out, std::size_t frames) CAT_REQUIRES(loopLock);

  std::uint32_t channels_;
  std::size_t primeFrames_;
  std::size_t backlogFrames_;
  std::size_t lapseFrames_ CAT_GUARDED_BY(loopLock);
  bool clockCarriesAudio_ CAT_GUARDED_BY(loopLock) = true;
  std::map<std::uint32_t, Queue> queues_ CAT_GUARDED_BY(loopLock);
  std::uint32_t leader_ CAT_GUARDED_BY(loopLock) = kPaMixClock;
  std::size_t sinceLeader_ CAT_GUARDED_BY(loopLock) = 0;  // clock frames since the leader delivered
  std::vector<float> block_ CAT_GUARDED_BY(loopLock);
  Output output_ CAT_GUARDED_BY(loopLock);
};

// A record stream's I/O block that pushes what it delivers into the mix as the given stream.
AudioDeviceIOBlock pushingInto(std::shared_ptr<PaMonitorMix> mix, std::uint32_t stream);
