#pragma once
// A record stream on one source of a PulseAudio server, delivering 32-bit float samples in
// the source's own channel order to an I/O block, on the server connection's loop thread.

#include <cstdint>
#include <memory>
#include <string>

#include "audio/audio_hardware.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_mirror.h"

struct pa_stream;

struct PaCaptureSettings {
  std::string source;  // the source's name (a sink's monitor is "<sink>.monitor")
  std::uint32_t rate = kPaDefaultRate;
  std::uint32_t channels = 2;
  // A sink input: the stream records what it plays, wherever it plays, mixed to the channels
  // asked for (the source is then left to the server).
  std::uint32_t monitorOf = kPaNoIndex;
  bool corked = false;  // delivers nothing, and may be moved (a stream made only to be asked about)
  // How much the server gathers before it hands samples over: the capture's latency.
  std::uint32_t fragmentMs = 10;
};

// Whether the server lets this client move streams: a corked record stream of our own on one
// of its sources, moved to that same source. Unknown when it has no source, or the stream
// could not be made.
PaStreamMoves askStreamMoves(PaConnection& connection) CAT_REQUIRES_RELEASING(loopLock);

class PaCaptureStream {
 public:
  // Connects the stream and waits (letting the lock go) until it records; nullptr when it
  // cannot.
  static std::unique_ptr<PaCaptureStream> start(PaConnection& connection, const PaCaptureSettings& settings,
                                                AudioDeviceIOBlock block) CAT_REQUIRES_RELEASING(loopLock);
  ~PaCaptureStream() CAT_REQUIRES(loopLock);
  // The server's index of the stream (a source output).
  std::uint32_t index() const CAT_REQUIRES(loopLock);
  // False once the server ended it (a monitored sink input that went away).
  bool isRecording() const CAT_REQUIRES(loopLock);
  // Asks the server for fragments of this length from now on, without waiting: the server
  // takes a connection's requests in turn, so it has when it answers the next. False when the
  // request could not be sent.
  bool setFragmentMs(std::uint32_t fragmentMs) CAT_REQUIRES(loopLock);
  PaCaptureStream(const PaCaptureStream&) = delete;
  PaCaptureStream& operator=(const PaCaptureStream&) = delete;

 private:
  PaCaptureStream(PaConnection& connection, AudioDeviceIOBlock block)
      : connection_(connection), block_(std::move(block)) {}
  static void onRead(pa_stream* stream, std::size_t bytes, void* data);
  static void onState(pa_stream* stream, void* data);
  void deliver(const void* data, std::size_t bytes);

  PaConnection& connection_;
  AudioDeviceIOBlock block_;
  pa_stream* stream_ = nullptr;
  std::uint32_t channels_ = 2;
  std::uint32_t rate_ = kPaDefaultRate;
  double sampleTime_ = 0;
  AudioBufferList input_{};
  AudioBufferList output_{};
};
