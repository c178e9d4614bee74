#include "capture/pcm_pipe_streamer.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

#include "capture/band_limited_filter.h"

// Samples leave as the host's floats; the stream is little-endian binary32.
static_assert(std::endian::native == std::endian::little);
static_assert(std::atomic<float>::is_always_lock_free && std::atomic<std::int64_t>::is_always_lock_free);

namespace {

constexpr std::int64_t kMaxChunkSamples = 4096;
// Far beyond any real block (4096 frames from 8000 Hz into 192000 Hz give 98304 positions);
// a block with more is dropped, which bounds the work a nonsense rate can cause.
constexpr double kMaxBlockPositions = double(1 << 24);

template <typename T>
void growTo(std::vector<T>& buffer, std::int64_t size) {
  if (std::int64_t(buffer.size()) < size) buffer.resize(std::size_t(size));
}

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
    : targetRate_(double(rate)),
      targetChannels_(std::max<std::int64_t>(channels, 1)),
      capacitySamples_(std::max<std::int64_t>(kMaxChunkSamples, (rate / 5) * targetChannels_)),
      ring_(std::size_t(capacitySamples_)),
      outputFd_(fd),
      stopFlag_(flag) {
  carry_.assign(std::size_t(targetChannels_) * sizeof(float), 0);
  frameCapacity_ = capacitySamples_ - capacitySamples_ % targetChannels_;
  chunkSize_ =
      targetChannels_ <= kMaxChunkSamples ? kMaxChunkSamples - kMaxChunkSamples % targetChannels_ : targetChannels_;
  directFd_ = openDirectOutput(fd);
}

PcmPipeStreamer::~PcmPipeStreamer() {
  if (directFd_ >= 0) ::close(directFd_);
}

void PcmPipeStreamer::mapFrames(const float* samples, std::int64_t frameCount, std::int64_t inChannels,
                                float* out) const {
  const std::int64_t direct = std::min(inChannels, targetChannels_);
  for (std::int64_t f = 0; f < frameCount; ++f) {
    const float* in = samples + f * inChannels;
    float* frame = out + f * targetChannels_;
    for (std::int64_t c = 0; c < direct; ++c) frame[c] = in[c];
    const float rest = inChannels == 1 ? in[0] : 0.0f;  // mono goes to every channel
    for (std::int64_t c = direct; c < targetChannels_; ++c) frame[c] = rest;
  }
}

void PcmPipeStreamer::pushInterleaved(const float* samples, std::int64_t frameCount, std::int64_t inChannels,
                                      double inRate) {
  if (frameCount < 1 || inChannels < 1) return;
  if (std::fabs(inRate - targetRate_) < 1.0) {
    if (inChannels == targetChannels_) {
      queue(samples, frameCount * inChannels);  // the mapping is the identity
      return;
    }
    const std::int64_t n = frameCount * targetChannels_;
    growTo(blockOut_, n);
    mapFrames(samples, frameCount, inChannels, blockOut_.data());
    queue(blockOut_.data(), n);
    return;
  }
  resample(samples, frameCount, inChannels, inRate);
}

void PcmPipeStreamer::prepareFor(double inRate) {
  const double step = inRate / targetRate_;
  if (std::abs(inRate - targetRate_) < 1.0 || !(step > 0.0) || filter_.step == step) return;
  filter_ = makeBandLimitedFilter(step);
  historyChannels_ = 0;
}

void PcmPipeStreamer::resample(const float* samples, std::int64_t frameCount, std::int64_t inChannels, double inRate) {
  const double step = inRate / targetRate_;
  const double frames = double(frameCount);
  const double bound = std::floor(frames / step) + 4.0;
  // A rate that is not positive would never advance; such a block is dropped.
  if (!(step > 0.0) || !(bound <= kMaxBlockPositions)) return;

  // A block that yields more frames than the ring holds keeps only its newest ones, so the
  // positions before those are stepped over (by the same additions) without computing or
  // storing output that would be dropped at once: a source reporting a tiny rate cannot
  // make the audio thread allocate more than one ring.
  const std::int64_t keepFrames = frameCapacity_ / targetChannels_;
  double pos = resamplePhase_;
  while ((frames - pos) / step > double(keepFrames) + 2.0) pos += step;
  const std::int64_t maxFrames = std::min(std::int64_t(bound), keepFrames + 4);
  growTo(blockOut_, maxFrames * targetChannels_);

  // The filter is made when the rate first differs, and again when it changes (both on this
  // thread, once); the input it reaches back to starts as silence.
  if (filter_.step != step || historyChannels_ != inChannels) {
    if (filter_.step != step) filter_ = makeBandLimitedFilter(step);
    historyChannels_ = inChannels;
    history_.assign(static_cast<std::size_t>(2 * filter_.halfSpan * inChannels), 0.0f);
    weights_.assign(static_cast<std::size_t>(2 * filter_.halfSpan), 0.0f);
  }
  // The block behind the frames it reaches back to; each position is filtered half the
  // filter's span late, so that every frame it reaches is there.
  const std::int64_t reach = 2 * filter_.halfSpan;
  growTo(work_, (reach + frameCount) * inChannels);
  std::copy(history_.begin(), history_.end(), work_.begin());
  std::copy(samples, samples + frameCount * inChannels, work_.begin() + reach * inChannels);
  const double delay = double(filter_.halfSpan);
  // A position just below the block's end plus the delay can round up to the next frame, whose
  // reach lies past the block: positions stay below it.
  const double lastQ = std::nextafter(double(frameCount + filter_.halfSpan), 0.0);

  const std::int64_t direct = std::min(inChannels, targetChannels_);
  float* out = blockOut_.data();
  std::int64_t produced = 0;
  while (pos < frames && produced < maxFrames) {
    float* frame = out + produced * targetChannels_;
    filterFrame(filter_, work_.data(), inChannels, std::min(pos + delay, lastQ), frame, direct, weights_.data());
    // Mono repeats channel 0's value; other missing channels are silent.
    const float fill = inChannels == 1 ? frame[0] : 0.0f;
    for (std::int64_t c = direct; c < targetChannels_; ++c) frame[c] = fill;
    pos += step;
    ++produced;
  }
  // The bound leaves room for every position below the block's end, so pos reaches it;
  // were it ever cut short, the next block starts afresh instead of before its start.
  resamplePhase_ = pos < frames ? 0.0 : pos - frames;
  std::copy(work_.begin() + frameCount * inChannels, work_.begin() + (frameCount + reach) * inChannels,
            history_.begin());
  queue(out, produced * targetChannels_);
}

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
  for (std::int64_t i = 0; i < first; ++i) ring_[std::size_t(slot + i)].store(samples[i], std::memory_order_release);
  for (std::int64_t i = first; i < n; ++i) ring_[std::size_t(i - first)].store(samples[i], std::memory_order_release);
  head_.store(head + n, std::memory_order_release);
  sem_.signal();
}

void PcmPipeStreamer::pushAudioBufferList(const AudioBufferList* list, double inRate) {
  if (list == nullptr || list->mNumberBuffers < 1) return;
  const AudioBuffer* buffers = audioBuffers(*list);
  if (list->mNumberBuffers == 1) {
    const AudioBuffer& buffer = buffers[0];
    if (buffer.mData == nullptr || buffer.mDataByteSize == 0) return;
    const std::uint32_t channels = buffer.mNumberChannels == 0 ? 1 : buffer.mNumberChannels;
    const std::uint32_t frames = (buffer.mDataByteSize / 4) / channels;
    pushInterleaved(static_cast<const float*>(buffer.mData), frames, channels, inRate);
    return;
  }

  channelTable_.clear();
  std::uint32_t common = 0;
  bool haveCommon = false;
  for (std::uint32_t i = 0; i < list->mNumberBuffers; ++i) {
    const AudioBuffer& buffer = buffers[i];
    if (buffer.mData == nullptr || buffer.mDataByteSize == 0) continue;
    const std::uint32_t channels = buffer.mNumberChannels == 0 ? 1 : buffer.mNumberChannels;
    const std::uint32_t frames = (buffer.mDataByteSize / 4) / channels;
    // No whole frame here means no common frame at all; stopping now also keeps a
    // channel count the data cannot back from sizing the table.
    if (frames == 0) return;
    common = haveCommon ? std::min(common, frames) : frames;
    haveCommon = true;
    for (std::uint32_t j = 0; j < channels; ++j) {
      channelTable_.push_back({static_cast<const float*>(buffer.mData), std::int64_t(channels), std::int64_t(j)});
    }
  }
  if (channelTable_.empty() || common == 0) return;

  const std::int64_t frameCount = common;
  const std::int64_t channels = std::int64_t(channelTable_.size());
  growTo(interleaved_, frameCount * channels);
  float* block = interleaved_.data();
  for (std::int64_t j = 0; j < channels; ++j) {
    const ChannelSource& source = channelTable_[std::size_t(j)];
    const float* in = source.data + source.offset;
    for (std::int64_t i = 0; i < frameCount; ++i) block[i * channels + j] = in[i * source.stride];
  }
  pushInterleaved(block, frameCount, channels, inRate);
}

void PcmPipeStreamer::close() {
  running_.store(false);
  sem_.signal();
}

PcmPipeStreamer::Snapshot PcmPipeStreamer::snapshot() const {
  Snapshot view;
  view.resamplePhase = resamplePhase_;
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
    for (std::int64_t i = 0; i < first; ++i) chunk[i] = ring_[std::size_t(slot + i)].load(std::memory_order_acquire);
    for (std::int64_t i = first; i < k; ++i) chunk[i] = ring_[std::size_t(i - first)].load(std::memory_order_acquire);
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
