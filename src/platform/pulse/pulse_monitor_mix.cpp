/*
 * Sums several streams into one by letting one of them set the pace. push queues the frames and
 * settles who leads; if the pushed stream leads, emit sends out all it holds with the followers
 * added on top. A follower's push sends nothing and waits for the leader's next. The queues and
 * the leader change only under the loop lock, and the output runs inside push.
 */
#include "platform/pulse/pulse_monitor_mix.h"

#include <algorithm>

PaMonitorMix::PaMonitorMix(std::uint32_t channels, std::size_t primeFrames, std::size_t backlogFrames,
                           std::size_t lapseFrames)
    : channels_(channels),
      primeFrames_(primeFrames),
      backlogFrames_(std::max(backlogFrames, primeFrames)),
      lapseFrames_(lapseFrames) {}

void PaMonitorMix::setOutput(Output output) { output_ = std::move(output); }

void PaMonitorMix::setClock(bool carriesAudio, std::size_t lapseFrames) {
  clockCarriesAudio_ = carriesAudio;
  lapseFrames_ = lapseFrames;
}

void PaMonitorMix::push(std::uint32_t stream, const float* samples, std::size_t frames) {
  Queue& queue = queues_[stream];
  // At least one frame, so that a new queue with nothing in it does not count as primed.
  if (queue.margin == 0) queue.margin = std::max<std::size_t>(primeFrames_, 1);
  const std::size_t count = frames * channels_;
  if (samples)
    queue.samples.insert(queue.samples.end(), samples, samples + count);
  else
    queue.samples.insert(queue.samples.end(), count, 0.0f);
  const bool silentClock = stream == kPaMixClock && !clockCarriesAudio_;
  // Keeps the newest primeFrames_. The constructor makes backlogFrames_ at least that, so the
  // count to erase is positive.
  if (!silentClock && queue.samples.size() > backlogFrames_ * channels_)
    queue.samples.erase(
        queue.samples.begin(),
        queue.samples.begin() + static_cast<std::ptrdiff_t>(queue.samples.size() - primeFrames_ * channels_));
  if (stream != leader_) {
    if (leader_ == kPaMixClock) {
      lead(stream);
    } else if (stream == kPaMixClock) {
      sinceLeader_ += frames;
      // With clock blocks of 960 frames and a lapse of 4800, five blocks reach 4800 and change
      // nothing; the sixth makes 5760, and the clock takes over and sends what it holds in this
      // same push.
      if (sinceLeader_ > lapseFrames_) lead(kPaMixClock);
    }
  }
  if (stream != leader_) return;
  sinceLeader_ = 0;
  emit();
}

void PaMonitorMix::remove(std::uint32_t stream) {
  // Erased before lead, which then finds no queue to prime afresh. The clock's frames go out at
  // its next push.
  queues_.erase(stream);
  if (stream == leader_) lead(kPaMixClock);
}

void PaMonitorMix::lead(std::uint32_t stream) {
  // The one that led follows from now, primed afresh like any newcomer.
  const auto old = queues_.find(leader_);
  if (old != queues_.end()) {
    old->second.primed = false;
    old->second.margin = std::max<std::size_t>(primeFrames_, 1);
  }
  leader_ = stream;
  sinceLeader_ = 0;
}

void PaMonitorMix::emit() {
  Queue& leader = queues_[leader_];
  const std::size_t frames = leader.samples.size() / channels_;
  if (frames == 0) return;
  // A copy, as the followers are added in place. The next emit reuses it, so the output may read
  // it only during its call.
  block_.assign(leader.samples.begin(), leader.samples.begin() + static_cast<std::ptrdiff_t>(frames * channels_));
  leader.samples.erase(leader.samples.begin(),
                       leader.samples.begin() + static_cast<std::ptrdiff_t>(frames * channels_));
  for (auto& [stream, queue] : queues_) {
    if (stream == leader_) continue;
    if (stream == kPaMixClock && !clockCarriesAudio_)
      queue.samples.clear();  // silence of the time the leader's block covers
    else
      addFollower(queue, block_.data(), frames);
  }
  if (output_) output_(block_.data(), frames);
}

void PaMonitorMix::addFollower(Queue& queue, float* out, std::size_t frames) {
  const std::size_t held = queue.samples.size() / channels_;
  if (!queue.primed && held >= queue.margin) queue.primed = true;
  if (!queue.primed) return;
  const std::size_t taken = std::min(held, frames) * channels_;
  for (std::size_t i = 0; i < taken; ++i) out[i] += queue.samples[i];
  queue.samples.erase(queue.samples.begin(), queue.samples.begin() + static_cast<std::ptrdiff_t>(taken));
  // Ran dry: it waits for a wider margin rather than leave a hole in every block.
  if (held < frames) {
    queue.primed = false;
    // With primeFrames_ 480 and backlogFrames_ 4800 the margin grows from 480 to 960, 1440 and so
    // on, and stops at 2400.
    queue.margin = std::min(queue.margin + primeFrames_, std::max<std::size_t>(backlogFrames_ / 2, primeFrames_));
  }
}

AudioDeviceIOBlock pushingInto(std::shared_ptr<PaMonitorMix> mix, std::uint32_t stream) {
  return [mix = std::move(mix), stream](const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                                        AudioBufferList*, const AudioTimeStamp*) {
    assertLoopLocked();  // a record stream's block runs on the loop thread
    const AudioBuffer& buffer = in->mBuffers[0];
    // With two channels a frame is 8 bytes, so 7680 bytes are 960 frames. A null mData goes on as
    // silence of that length.
    mix->push(stream, static_cast<const float*>(buffer.mData),
              buffer.mDataByteSize / (sizeof(float) * mix->channels()));
  };
}
