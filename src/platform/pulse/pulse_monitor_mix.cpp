/*
 * Keeps one sample queue per sink input and sums the queues into the caller's block. push appends
 * and caps a queue, mixInto consumes from those that are primed, and remove forgets a queue
 * together with its widened margin. The calls share queues_ without a lock, so they belong on one
 * thread.
 */
#include "platform/pulse/pulse_monitor_mix.h"

#include <algorithm>

// backlogFrames_ is never below primeFrames_, so the trim in push cannot subtract more than the
// queue holds.
PaMonitorMix::PaMonitorMix(std::uint32_t channels, std::size_t primeFrames, std::size_t backlogFrames)
    : channels_(channels), primeFrames_(primeFrames), backlogFrames_(std::max(backlogFrames, primeFrames)) {}

void PaMonitorMix::push(std::uint32_t input, const float* samples, std::size_t frames) {
  Queue& queue = queues_[input];
  // At least one frame, or an empty queue would count as primed.
  if (queue.margin == 0) queue.margin = std::max<std::size_t>(primeFrames_, 1);
  const std::size_t count = frames * channels_;
  if (samples)
    queue.samples.insert(queue.samples.end(), samples, samples + count);
  else
    queue.samples.insert(queue.samples.end(), count, 0.0f);
  if (queue.samples.size() > backlogFrames_ * channels_)
    queue.samples.erase(
        queue.samples.begin(),
        queue.samples.begin() + static_cast<std::ptrdiff_t>(queue.samples.size() - primeFrames_ * channels_));
}

void PaMonitorMix::remove(std::uint32_t input) { queues_.erase(input); }

void PaMonitorMix::mixInto(float* out, std::size_t frames) {
  for (auto& [input, queue] : queues_) {
    const std::size_t held = queue.samples.size() / channels_;
    if (!queue.primed && held >= queue.margin) queue.primed = true;
    if (!queue.primed) continue;
    const std::size_t taken = std::min(held, frames) * channels_;
    for (std::size_t i = 0; i < taken; ++i) out[i] += queue.samples[i];
    queue.samples.erase(queue.samples.begin(), queue.samples.begin() + static_cast<std::ptrdiff_t>(taken));
    // Ran dry: it waits for a wider margin rather than leave a hole in every block.
    if (held < frames) {
      queue.primed = false;
      // With primeFrames 480 and backlogFrames 4800 the margin grows 480, 960 and on to 2400,
      // where it stays.
      queue.margin = std::min(queue.margin + primeFrames_, std::max<std::size_t>(backlogFrames_ / 2, primeFrames_));
    }
  }
}
