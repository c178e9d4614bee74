#include "capture/pcm_pipe_streamer.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>

// Samples leave as the host's floats; the stream is little-endian binary32.
static_assert(std::endian::native == std::endian::little);
static_assert(std::atomic<float>::is_always_lock_free && std::atomic<std::int64_t>::is_always_lock_free);

namespace {

constexpr std::int64_t kMaxChunkSamples = 4096;

// A second open file description of the pipe that fd writes to, non-blocking; -1 when fd is
// no pipe or the pipe has no reader.
int openDirectOutput(int fd) {
  struct stat output {};
  if (fd < 0 || ::fstat(fd, &output) != 0 || !S_ISFIFO(output.st_mode)) return -1;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const int direct = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat opened {};
  if (direct >= 0 &&
      (::fstat(direct, &opened) != 0 || opened.st_dev != output.st_dev || opened.st_ino != output.st_ino)) {
    ::close(direct);
    return -1;
  }
  return direct;
}

}  // namespace

std::shared_ptr<PcmPipeStreamer> PcmPipeStreamer::create(std::int64_t targetRate, std::int64_t targetChannels,
                                                         int outputFd, StopFlag& stopFlag) {
  std::shared_ptr<PcmPipeStreamer> streamer(new PcmPipeStreamer(targetRate, targetChannels, outputFd, stopFlag));
  startBackgroundThread([weak = std::weak_ptr<PcmPipeStreamer>(streamer)] {
    // Linux allows 15 bytes for a thread name: the longest prefix of "CorvanellePcmWriter" that fits.
    pthread_setname_np(pthread_self(), "CorvanellePcmWr");
    // A batch thread never preempts the thread that wakes it. Where the audio thread is not
    // real-time (PulseAudio's reader, PipeWire without real-time rights), it finishes its
    // cycle before the writer runs (or the writer runs on an idle core) instead of being
    // switched out for it once every other cycle. The writer only needs to keep up.
    sched_param batch{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
    if (auto self = weak.lock()) self->writerLoop();
  });
  return streamer;
}

PcmPipeStreamer::PcmPipeStreamer(std::int64_t rate, std::int64_t channels, int fd, StopFlag& flag)
    : targetChannels_(std::max<std::int64_t>(channels, 1)),
      capacitySamples_(std::max<std::int64_t>(kMaxChunkSamples, (rate / 5) * targetChannels_)),
      ring_(std::size_t(capacitySamples_)),
      outputFd_(fd),
      stopFlag_(flag),
      conversion_(makePcmConversion(rate, channels)) {
  carry_.assign(std::size_t(targetChannels_) * sizeof(float), 0);
  frameCapacity_ = capacitySamples_ - capacitySamples_ % targetChannels_;
  chunkSize_ =
      targetChannels_ <= kMaxChunkSamples ? kMaxChunkSamples - kMaxChunkSamples % targetChannels_ : targetChannels_;
  directFd_ = openDirectOutput(fd);
}

PcmPipeStreamer::~PcmPipeStreamer() {
  if (directFd_ >= 0) ::close(directFd_);
}

void PcmPipeStreamer::pushInterleaved(const float* samples, std::int64_t frameCount, std::int64_t inChannels,
                                      double inRate) {
  const std::span<const float> block =
      convertBlock(conversion_, samples, frameCount, inChannels, inRate, frameCapacity_ / targetChannels_);
  queue(block.data(), std::int64_t(block.size()));
}

void PcmPipeStreamer::pushAudioBufferList(const AudioBufferList* list, double inRate) {
  const InterleavedBlock block = interleaveBufferList(conversion_, list);
  pushInterleaved(block.samples, block.frames, block.channels, inRate);
}

void PcmPipeStreamer::prepareFor(double inRate) { prepareConversion(conversion_, inRate); }

std::int64_t PcmPipeStreamer::writeDirect(const float* samples, std::int64_t n) {
  // After a stop or close() nothing more is written, as the writer writes nothing more.
  if (directFd_ < 0 || !running_.load() || stopFlag_.isStopped()) return 0;
  // Earlier audio in the ring, in the carry or in the writer's hands goes first. Read in
  // this order: the writer marks what it holds before it empties either.
  if (tail_.load(std::memory_order_acquire) != head_.load(std::memory_order_relaxed) ||
      carryBytes_.load(std::memory_order_acquire) > 0 || writerHolds_.load())
    return 0;
  // The whole block in one write: the reader wakes once a cycle however large the block.
  // A full pipe (EAGAIN) leaves it all to the writer; a failure too, which the writer then
  // meets and reports as its own.
  const auto* const bytes = static_cast<const std::uint8_t*>(static_cast<const void*>(samples));
  const ssize_t written = ::write(directFd_, bytes, std::size_t(n) * sizeof(float));
  if (written <= 0) return 0;
  // A pipe that had room for part of the block took what fit, which may end inside a frame:
  // the rest of that frame waits in carry_ for the writer, ahead of the ring, so that the
  // ring keeps starting on a frame.
  const std::int64_t frameBytes = targetChannels_ * std::int64_t(sizeof(float));
  const std::int64_t frames = std::int64_t(written) / frameBytes;
  const std::int64_t into = std::int64_t(written) % frameBytes;
  if (into == 0) return frames * targetChannels_;
  std::memcpy(carry_.data(), bytes + written, std::size_t(frameBytes - into));
  carryBytes_.store(frameBytes - into, std::memory_order_release);
  return (frames + 1) * targetChannels_;
}

void PcmPipeStreamer::dropBelow(std::int64_t position) {
  std::int64_t tail = tail_.load(std::memory_order_acquire);
  // Fails only when the writer claimed a chunk meanwhile, which it does at most once per
  // copy: the loop ends after a few turns without waiting for the writer.
  while (tail < position && !tail_.compare_exchange_weak(tail, position, std::memory_order_acq_rel)) {
  }
}

void PcmPipeStreamer::queue(const float* samples, std::int64_t n) {
  if (n == 0) return;
  const std::int64_t direct = writeDirect(samples, n);
  // Out already, and no piece of a frame left for the writer (or taken by it already): the
  // writer sleeps on.
  if (direct == n && carryBytes_.load(std::memory_order_relaxed) == 0) return;
  samples += direct;
  n -= direct;
  const std::int64_t capacity = capacitySamples_;
  std::int64_t head = head_.load(std::memory_order_relaxed);  // only this thread moves it
  if (n >= capacity) {
    // Only the newest whole frames that fit survive, and everything queued before goes; the
    // ring starts again at its first slot.
    samples += n - frameCapacity_;
    n = frameCapacity_;
    head = (head + capacity - 1) / capacity * capacity;
  }
  // The oldest samples go first, in whole frames: every count here is whole frames.
  dropBelow(head + n - frameCapacity_);
  const std::int64_t slot = head % capacity;
  const std::int64_t first = std::min(n, capacity - slot);
  std::atomic<float>* const ring = ring_.data();  // once: a store to an atomic may alias the vector
  for (std::int64_t i = 0; i < first; ++i) ring[slot + i].store(samples[i], std::memory_order_release);
  for (std::int64_t i = first; i < n; ++i) ring[i - first].store(samples[i], std::memory_order_release);
  head_.store(head + n, std::memory_order_release);
  sem_.signal();
}

void PcmPipeStreamer::close() {
  running_.store(false);
  sem_.signal();
}

PcmPipeStreamer::Snapshot PcmPipeStreamer::snapshot() const {
  Snapshot view;
  view.resamplePhase = conversion_.resamplePhase;
  const std::int64_t tail = tail_.load(std::memory_order_acquire);
  const std::int64_t head = head_.load(std::memory_order_acquire);
  view.capacitySamples = capacitySamples_;
  view.countSamples = std::max<std::int64_t>(head - tail, 0);
  view.readPos = tail % capacitySamples_;
  view.writePos = head % capacitySamples_;
  view.queued.reserve(std::size_t(view.countSamples));
  for (std::int64_t p = tail; p < head; ++p) view.queued.push_back(ring_[std::size_t(p % capacitySamples_)].load());
  return view;
}

std::int64_t PcmPipeStreamer::takeCarry(std::uint8_t* bytes) {
  const std::int64_t k = carryBytes_.load(std::memory_order_acquire);
  if (k == 0) return 0;
  std::memcpy(bytes, carry_.data(), std::size_t(k));
  writerHolds_.store(true);  // until the next take() finds the ring empty
  carryBytes_.store(0, std::memory_order_release);
  return k;
}

std::int64_t PcmPipeStreamer::take(float* chunk) {
  writerHolds_.store(true);  // before a chunk leaves the ring, so that no direct write passes it
  for (;;) {
    std::int64_t tail = tail_.load(std::memory_order_acquire);
    // A drop that restarted the ring can show its tail before its head: nothing to take yet.
    const std::int64_t k = std::clamp<std::int64_t>(head_.load(std::memory_order_acquire) - tail, 0, chunkSize_);
    if (k == 0) {
      writerHolds_.store(false);  // what it held before is out
      return 0;
    }
    const std::int64_t slot = tail % capacitySamples_;
    const std::int64_t first = std::min(k, capacitySamples_ - slot);
    const std::atomic<float>* const ring = ring_.data();
    for (std::int64_t i = 0; i < first; ++i) chunk[i] = ring[slot + i].load(std::memory_order_acquire);
    for (std::int64_t i = first; i < k; ++i) chunk[i] = ring[i - first].load(std::memory_order_acquire);
    if (const TakeHook* hook = takeHook_.load(std::memory_order_acquire)) hook->call(hook->context);
    if (tail_.compare_exchange_strong(tail, tail + k, std::memory_order_acq_rel)) return k;
    // The producer dropped some of it as the oldest audio meanwhile: take what is left.
  }
}

int PcmPipeStreamer::writeAll(const float* chunk, std::int64_t n) const {
  return writeBytes(reinterpret_cast<const std::uint8_t*>(chunk), std::size_t(n) * sizeof(float));
}

int PcmPipeStreamer::writeBytes(const std::uint8_t* bytes, std::size_t left) const {
  while (left > 0) {
    // No retry, not even after EINTR: a failed write ends the capture.
    const ssize_t written = ::write(outputFd_, bytes, left);
    if (written < 0) return errno;
    // Writing nothing of a non-empty buffer is a failure the system gives no errno for.
    if (written == 0) return EIO;
    bytes += written;
    left -= std::size_t(written);
  }
  return 0;
}

int PcmPipeStreamer::drainUntilStopped(float* chunk, std::uint8_t* carry) {
  if (!running_.load()) return 0;
  for (;;) {
    if (stopFlag_.isStopped()) return 0;
    // Every push and close() signal: idle, the writer sleeps until one of them. A stop
    // while it sleeps is followed by close() from the capture that sees it.
    sem_.wait();
    if (!running_.load()) return 0;
    while (!stopFlag_.isStopped()) {
      // The end of a frame the audio thread began goes out before anything in the ring, as
      // a piece of its own: a stop or close() meanwhile lets nothing more follow it.
      if (const std::int64_t carried = takeCarry(carry); carried > 0) {
        if (const int error = writeBytes(carry, std::size_t(carried)); error != 0) return error;
        if (!running_.load()) return 0;
        continue;
      }
      const std::int64_t k = take(chunk);
      if (k == 0) break;
      if (const int error = writeAll(chunk, k); error != 0) return error;
      if (!running_.load()) return 0;
    }
    if (!running_.load()) return 0;
  }
}

void PcmPipeStreamer::writerLoop() {
  std::vector<float> chunk(static_cast<std::size_t>(chunkSize_));
  std::vector<std::uint8_t> carry(std::size_t(targetChannels_) * sizeof(float));
  if (const int error = drainUntilStopped(chunk.data(), carry.data()); error != 0) {
    writeFailure_.store(error);  // before the stop, so whoever sees the stop sees why
    stopFlag_.stop();
    return;
  }
  // A frame the audio thread began is finished even after a stop, so that the output ends
  // on a whole frame; nothing after it goes out. A failure now changes nothing: the capture
  // is ending.
  const std::int64_t carried = takeCarry(carry.data());
  (void)writeBytes(carry.data(), std::size_t(carried));
}
