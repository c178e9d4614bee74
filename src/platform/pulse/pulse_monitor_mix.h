#pragma once
// The sum of the record streams on the monitors of a tap's sink inputs, where the server
// lets no stream be moved into the tap sink. The tap sink's monitor stays the capture's clock:
// every block it delivers gets what each monitor stream has for that many frames added.
// Monitor streams and the clock deliver in the server's cycles, in no fixed order within one:
// a stream contributes once it holds a margin (primeFrames at first), and after it ran dry
// waits for a margin one primeFrames wider (up to half the backlog), so that its blocks are not
// cut into pieces with holes between; a stream that holds more than backlogFrames (it was held
// up, or its sink's clock runs ahead) drops its oldest frames down to its margin, so the
// capture never falls behind.
//
// The connection's loop thread pushes and mixes (the record streams' callbacks), with the
// loop's lock held.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>

#include "platform/loop_lock.h"

class PaMonitorMix {
 public:
  PaMonitorMix(std::uint32_t channels, std::size_t primeFrames, std::size_t backlogFrames);

  // Interleaved frames of one sink input's monitor; samples null: that many frames of silence.
  void push(std::uint32_t input, const float* samples, std::size_t frames) CAT_REQUIRES(loopLock);
  // The sink input is gone: what it left is dropped.
  void remove(std::uint32_t input) CAT_REQUIRES(loopLock);
  // Adds the next frames of every stream that holds its margin onto out (interleaved).
  void mixInto(float* out, std::size_t frames) CAT_REQUIRES(loopLock);

  std::uint32_t channels() const { return channels_; }

 private:
  struct Queue {
    std::deque<float> samples;
    bool primed = false;
    std::size_t margin = 0;  // frames
  };
  std::uint32_t channels_;
  std::size_t primeFrames_;
  std::size_t backlogFrames_;
  std::map<std::uint32_t, Queue> queues_ CAT_GUARDED_BY(loopLock);
};
