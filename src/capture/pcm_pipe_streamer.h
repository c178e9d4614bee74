#pragma once
// Carries captured audio from the audio thread to standard output: the block in the host's
// format (capture/pcm_conversion.h) goes into a bounded lock-free ring drained by a writer
// thread. When the output is a pipe with room and nothing waits in the
// ring, the audio thread writes the block itself, without blocking, so a cycle wakes one
// thread instead of two. The audio thread takes no lock: a writer preempted anywhere never
// holds it up.

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/audio_types.h"
#include "base/stop_flag.h"
#include "capture/pcm_conversion.h"
#include "capture/pcm_semaphore.h"

class PcmPipeStreamer {
 public:
  // Starts the writer thread before it returns. Tests pass their own descriptor and flag.
  static std::shared_ptr<PcmPipeStreamer> create(std::int64_t targetRate, std::int64_t targetChannels,
                                                 int outputFd = STDOUT_FILENO, StopFlag& stopFlag = gStop);
  ~PcmPipeStreamer();
  PcmPipeStreamer(const PcmPipeStreamer&) = delete;
  PcmPipeStreamer& operator=(const PcmPipeStreamer&) = delete;

  // Producer thread only, one call at a time. A push waits for nothing: the finished block
  // goes to a pipe that takes it at once, or into the ring, dropping the oldest audio when the
  // ring is full.
  void pushInterleaved(const float* samples, std::int64_t frameCount, std::int64_t inChannels, double inRate);
  void pushAudioBufferList(const AudioBufferList* list, double inRate);

  // Before the first push, on any thread: makes the conversion's filter for blocks of this rate,
  // so that the audio thread does not make it at its first block (a rate that needs none
  // makes none).
  void prepareFor(double inRate);

  // Stops the writer at its next check; neither waits nor flushes.
  void close();

  // The errno of the write to the output that failed and stopped the writer; 0 while none
  // has. Once the stop flag is seen set, a failure that set it is visible here.
  int writeError() const { return writeFailure_.load(); }

  // A copy of the queue and its positions, for tests. Call it on the producer thread
  // (it reads the conversion's phase, which only the producer touches).
  struct Snapshot {
    std::int64_t capacitySamples = 0;
    std::int64_t countSamples = 0;
    std::int64_t readPos = 0;
    std::int64_t writePos = 0;
    double resamplePhase = 0.0;
    std::vector<float> queued;  // oldest first
  };
  Snapshot snapshot() const;

  // Samples per writer chunk: whole frames, at most 4096 (one frame when a frame is larger).
  std::int64_t chunkSamples() const { return chunkSize_; }

 private:
  // The benchmark drives the writer's drain step on its own thread through this, and tests
  // set takeHook_ through it.
  friend struct PcmPipeStreamerProbe;

  // Called by the writer inside take(), after it copied a chunk and before it claims it.
  struct TakeHook {
    void (*call)(void* context);
    void* context;
  };

  PcmPipeStreamer(std::int64_t rate, std::int64_t channels, int fd, StopFlag& flag);

  void queue(const float* samples, std::int64_t n);
  // Writes what of the block the pipe takes without waiting, in one write; returns how many
  // samples it took in whole frames, the rest of a frame it began left in carry_ (0 when the
  // output is no pipe, or earlier audio is still on its way).
  std::int64_t writeDirect(const float* samples, std::int64_t n);
  // Producer side: moves tail_ up to position (never back), dropping what lies below it.
  void dropBelow(std::int64_t position);
  // Writer side: moves the bytes left in carry_ into bytes; returns how many.
  std::int64_t takeCarry(std::uint8_t* bytes);
  // Writer side: moves at most one chunk of the oldest samples into chunk; returns how many.
  // The writer holds what it took until it calls take() again.
  std::int64_t take(float* chunk);
  // Returns 0 once every byte is out, else the errno of the write that failed.
  int writeAll(const float* chunk, std::int64_t n) const;
  int writeBytes(const std::uint8_t* bytes, std::size_t left) const;
  // Writes until a stop or close(); returns 0 then, or the errno of a write that failed.
  int drainUntilStopped(float* chunk, std::uint8_t* carry);
  void writerLoop();

  std::int64_t targetChannels_;
  // The ring, shared by the producer (the real-time audio thread) and the writer (a batch
  // thread) without a lock. Positions count samples from the start and never wrap; a
  // position's slot is position % capacitySamples_. Only the producer moves head_, after it
  // filled the slots below it. The writer moves tail_ past a chunk it copied, and the
  // producer past the oldest audio it drops, each by compare-and-swap: a writer whose chunk
  // was dropped (and its slots perhaps rewritten) while it copied fails its swap and copies
  // again. Slots are written with release and read with acquire, so a writer that read a
  // rewritten slot sees the drop that came before it.
  std::int64_t capacitySamples_;
  std::vector<std::atomic<float>> ring_;
  std::atomic<std::int64_t> head_{0};
  std::atomic<std::int64_t> tail_{0};
  PcmSemaphore sem_;
  // The writer holds a chunk it has taken and not yet written out. Set before the chunk
  // leaves the ring (or the carry), so a producer that finds both empty and this clear knows
  // nothing of earlier audio is still on its way.
  std::atomic<bool> writerHolds_{false};
  // The writer thread is detached when it starts: nothing joins it, so no handle is kept.
  std::atomic<bool> running_{true};
  std::atomic<int> writeFailure_{0};
  std::atomic<const TakeHook*> takeHook_{nullptr};

  const int outputFd_;
  // A file description of the output pipe of its own, non-blocking, so that the host's
  // descriptor keeps its flags; -1 when the output is no pipe.
  int directFd_ = -1;
  StopFlag& stopFlag_;
  // The end of the frame that a direct write to a nearly full pipe stopped inside (a pipe
  // takes a block larger than PIPE_BUF in part when only part fits): one frame's bytes,
  // carryBytes_ of them still to go, ahead of the ring. The producer fills it only while
  // carryBytes_ is 0, the writer reads it only while it is not.
  std::vector<std::uint8_t> carry_;
  std::atomic<std::int64_t> carryBytes_{0};
  // Drops and chunks move whole frames only, so a reader never loses its place in the
  // channel order: the ring holds at most frameCapacity_ (whole frames) of its slots.
  std::int64_t frameCapacity_;
  std::int64_t chunkSize_;

  // The producer's: the blocks in the host's format, built before any of it goes into the ring.
  PcmConversion conversion_;
};
