#pragma once
// A PipeWire capture stream that hands every buffer it receives to an I/O block, on the
// data thread, as a one-buffer interleaved AudioBufferList.

#include <pipewire/stream.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_hardware.h"
#include "base/thread_annotations.h"
#include "platform/pipewire/pipewire_connection.h"
#include "platform/pipewire/pipewire_mirror.h"

struct PwCaptureSettings {
  std::string target;  // node.name of the device recorded, or the tap's uid
  // The stream node's own name and description: a tap's are its device uid and name, by
  // which other captures know it.
  std::string nodeName = "corvanelle-audio-tap";
  std::string nodeDescription;
  std::uint32_t rate = kPwDefaultClockRate;  // fixed in the format: the block's reader assumes it
  std::uint32_t channels = 2;
  // The channel names of the recorded node (FL, FR, MONO, ...), when it tells them.
  std::vector<std::string> positions;
  // A tap's stream is a clock: it runs whether anything is linked to it or not. An input
  // device's runs on the device, which drives it.
  bool clock = false;
};

class PwCaptureStream {
 public:
  // The block must outlive the stream.
  static std::unique_ptr<PwCaptureStream> create(PwConnection& connection, const PwCaptureSettings& settings,
                                                 const AudioDeviceIOBlock& block) CAT_REQUIRES(loopLock);
  ~PwCaptureStream() CAT_REQUIRES(loopLock);
  PwCaptureStream(const PwCaptureStream&) = delete;
  PwCaptureStream& operator=(const PwCaptureStream&) = delete;

  // Connects the stream; the block runs from the first buffer on.
  bool start() CAT_REQUIRES(loopLock);
  // When it returns the block is not running and will not run again.
  void stop() CAT_REQUIRES(loopLock);
  pw_stream_state state() const CAT_REQUIRES(loopLock);
  // The stream's node in the graph once connected; 0 before.
  std::uint32_t nodeId() const CAT_REQUIRES(loopLock);
  // How long the stream has delivered nothing: since its last buffer with samples, or since
  // it was started when none has come yet.
  std::chrono::nanoseconds silentFor() const;

 private:
  PwCaptureStream(PwConnection& connection, const PwCaptureSettings& settings, const AudioDeviceIOBlock& block);
  static void onProcess(void* data);
  static void onStateChanged(void* data, pw_stream_state, pw_stream_state, const char*);

  PwConnection& connection_;
  PwCaptureSettings settings_;
  const AudioDeviceIOBlock& block_;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  // Set up once, filled in on the data thread for every buffer.
  AudioBufferList input_{};
  AudioBufferList output_{};
  double sampleTime_ = 0;
  // stop() clears active_ and then waits for inBlock_ to read 0; the data thread raises
  // inBlock_ and then reads active_. Both pairs are sequentially consistent, and must be: with
  // weaker orders each thread could see the other's old value (a store followed by a load of
  // another variable), and the block would run after stop() returned.
  std::atomic<bool> active_{false};
  std::atomic<int> inBlock_{0};
  // Monotonic time of the last buffer with samples (of the start, before the first), written
  // on the data thread and read on the loop thread: a time stamp alone, nothing is published
  // through it, so relaxed order suffices.
  std::atomic<std::uint64_t> lastDeliveryNs_{0};
};
