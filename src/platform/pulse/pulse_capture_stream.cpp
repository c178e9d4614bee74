/*
 * Turns a libpulse record stream into calls of an audio I/O block. start connects the stream and
 * waits until it is ready; from then on the loop thread runs onRead, which takes the queued
 * fragments one by one and passes them to deliver, which stamps them and calls the block. The
 * block therefore runs with the connection's lock held and must not wait for the server. The
 * connection has to outlive the stream. askStreamMoves uses the same start for a corked stream
 * that exists only to have a move tried on it.
 */
#include "platform/pulse/pulse_capture_stream.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>

#include "platform/linux/monotonic_clock.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_library.h"
#include "platform/pulse/pulse_mirror.h"

namespace {

constexpr auto kStartTimeout = std::chrono::milliseconds(2000);

// As much as the server holds for us, fragments of this length.
pa_buffer_attr bufferAttr(std::uint32_t fragmentMs, const pa_sample_spec& sampleSpec) {
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // At 48000 Hz, 10 ms of stereo is 480 frames of 8 bytes, so 3840 bytes.
  attr.fragsize = static_cast<std::uint32_t>(libpulse().pa_usec_to_bytes(fragmentMs * PA_USEC_PER_MSEC, &sampleSpec));
  return attr;
}

pa_sample_spec floatSpec(std::uint32_t rate, std::uint32_t channels) {
  pa_sample_spec sampleSpec{};
  sampleSpec.format = PA_SAMPLE_FLOAT32LE;
  sampleSpec.rate = rate;
  sampleSpec.channels = static_cast<std::uint8_t>(channels);
  return sampleSpec;
}

}  // namespace

std::unique_ptr<PaCaptureStream> PaCaptureStream::start(PaConnection& connection, const PaCaptureSettings& settings,
                                                        AudioDeviceIOBlock block) {
  // Zero channels would make a frame 0 bytes long, and the loop in deliver would never end; the
  // upper limit also lets the count fit the uint8_t of the sample spec.
  if (settings.channels == 0 || settings.channels > PA_CHANNELS_MAX || settings.rate == 0) return nullptr;
  std::unique_ptr<PaCaptureStream> self(new PaCaptureStream(connection, std::move(block)));
  self->channels_ = settings.channels;
  self->rate_ = settings.rate;
  self->input_.mNumberBuffers = 1;
  self->input_.mBuffers[0].mNumberChannels = settings.channels;

  const pa_sample_spec sampleSpec = floatSpec(settings.rate, settings.channels);
  pa_proplist* props = libpulse().pa_proplist_new();
  libpulse().pa_proplist_sets(props, PA_PROP_MEDIA_NAME, "CorvanellePRO capture");
  libpulse().pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
  libpulse().pa_proplist_sets(props, "module-stream-restore.id", ownStreamMemoryName().c_str());
  self->stream_ = libpulse().pa_stream_new_with_proplist(connection.context(), "CorvanellePRO capture", &sampleSpec,
                                                         nullptr, props);
  libpulse().pa_proplist_free(props);
  if (!self->stream_) return nullptr;
  // Set before the stream connects, so that no state change is missed. The pointer stays good when
  // the unique_ptr is handed to the caller, since the object itself does not move.
  libpulse().pa_stream_set_read_callback(self->stream_, &PaCaptureStream::onRead, self.get());
  libpulse().pa_stream_set_state_callback(self->stream_, &PaCaptureStream::onState, self.get());

  const pa_buffer_attr attr = bufferAttr(settings.fragmentMs, sampleSpec);
  // Channels by position in the source's own order, nothing remixed; never moved elsewhere. A
  // sink input's monitor is mixed as its sink would (a mono player on both sides). The stream
  // that asks whether moves are allowed is moved: it has no DONT_MOVE, which a server might
  // refuse for that reason first.
  const bool monitor = settings.monitorOf != kPaNoIndex;
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
  if (!settings.corked) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
  if (!monitor)
    flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_NO_REMIX_CHANNELS | PA_STREAM_NO_REMAP_CHANNELS);
  if (settings.corked) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_START_CORKED);
  // Has to come before the connect: libpulse refuses to set the monitored input on a stream that
  // is already connecting.
  if (monitor && libpulse().pa_stream_set_monitor_stream(self->stream_, settings.monitorOf) < 0) return nullptr;
  if (libpulse().pa_stream_connect_record(self->stream_, monitor ? nullptr : settings.source.c_str(), &attr, flags) < 0)
    return nullptr;
  pa_stream* stream = self->stream_;
  // A timeout leaves the state at PA_STREAM_CREATING, which the check below takes as a failure
  // just like a refusal.
  connection.waitUntil([&] { return libpulse().pa_stream_get_state(stream) != PA_STREAM_CREATING; }, kStartTimeout);
  if (libpulse().pa_stream_get_state(stream) != PA_STREAM_READY) return nullptr;
  return self;
}

PaCaptureStream::~PaCaptureStream() {
  if (!stream_) return;
  // Callbacks go first: they hold a pointer to this object, and the disconnect changes the state,
  // which would call onState on an object being destroyed.
  libpulse().pa_stream_set_read_callback(stream_, nullptr, nullptr);
  libpulse().pa_stream_set_state_callback(stream_, nullptr, nullptr);
  if (libpulse().pa_stream_get_state(stream_) == PA_STREAM_READY) libpulse().pa_stream_disconnect(stream_);
  libpulse().pa_stream_unref(stream_);
}

std::uint32_t PaCaptureStream::index() const { return libpulse().pa_stream_get_index(stream_); }

bool PaCaptureStream::isRecording() const { return libpulse().pa_stream_get_state(stream_) == PA_STREAM_READY; }

bool PaCaptureStream::setFragmentMs(std::uint32_t fragmentMs) {
  const pa_buffer_attr attr = bufferAttr(fragmentMs, floatSpec(rate_, channels_));
  pa_operation* op = libpulse().pa_stream_set_buffer_attr(stream_, &attr, nullptr, nullptr);
  if (!op) return false;
  libpulse().pa_operation_unref(op);
  return true;
}

PaStreamMoves askStreamMoves(PaConnection& connection) {
  PaCaptureSettings settings;
  {
    // Read only inside this block: start lets the lock go, and a fetch by another thread may then
    // replace the mirror, so settings takes what is needed.
    const PaMirror& mirror = connection.freshMirror();
    auto source = mirror.sources.begin();
    for (auto it = mirror.sources.begin(); it != mirror.sources.end(); ++it)
      if (it->second.name == mirror.defaultSourceName) source = it;
    if (source == mirror.sources.end()) return PaStreamMoves::unknown;
    settings.source = source->second.name;
    settings.rate = source->second.rate > 0 ? source->second.rate : serverRate(mirror);
    settings.channels = std::clamp<std::uint32_t>(source->second.channels, 1, PA_CHANNELS_MAX);
  }
  settings.corked = true;
  const auto stream = PaCaptureStream::start(connection, settings,
                                             [](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                                AudioBufferList*, const AudioTimeStamp*) {});
  if (!stream) return PaStreamMoves::unknown;
  int error = 0;
  // The stream is moved to where it already is, so only the answer matters. A request that timed
  // out leaves error at 0 and counts as unknown, not as refused.
  if (connection.moveSourceOutput(stream->index(), settings.source, &error)) return PaStreamMoves::allowed;
  return error == PA_ERR_ACCESS ? PaStreamMoves::refused : PaStreamMoves::unknown;
}

void PaCaptureStream::onState(pa_stream*, void* data) {
  PaConnection& connection = static_cast<PaCaptureStream*>(data)->connection_;
  connection.assertLocked();  // on the loop thread
  connection.wake();
}

void PaCaptureStream::onRead(pa_stream* stream, std::size_t, void* data) {
  auto* self = static_cast<PaCaptureStream*>(data);
  while (libpulse().pa_stream_readable_size(stream) > 0) {
    const void* samples = nullptr;
    std::size_t bytes = 0;
    // No bytes means an empty queue, and there is then nothing to drop.
    if (libpulse().pa_stream_peek(stream, &samples, &bytes) < 0 || bytes == 0) return;
    // A hole (samples null) is silence of that length: the stream stays a clock.
    self->deliver(samples, bytes);
    libpulse().pa_stream_drop(stream);
  }
}

// Recorded samples go to the block in one call; a hole is cut into pieces that fit the silence
// array. In stereo that array holds 512 frames, 4096 bytes, so a hole of 10000 bytes becomes
// pieces of 4096, 4096 and 1808 bytes.
void PaCaptureStream::deliver(const void* data, std::size_t bytes) {
  static const float silence[1024] = {};
  const std::size_t frameBytes = sizeof(float) * channels_;
  while (bytes >= frameBytes) {
    std::size_t chunk = bytes;
    if (!data) chunk = std::min(bytes, sizeof silence / frameBytes * frameBytes);
    AudioBuffer& buffer = input_.mBuffers[0];
    buffer.mData = const_cast<void*>(data ? data : static_cast<const void*>(silence));
    buffer.mDataByteSize = static_cast<std::uint32_t>(chunk);
    // The sample time counts frames since the stream began, holes included; the host time is the
    // moment of delivery.
    const AudioTimeStamp now{sampleTime_, monotonicNanoseconds()};
    block_(&now, &input_, &now, &output_, &now);
    const std::size_t frames = chunk / frameBytes;
    sampleTime_ += static_cast<double>(frames);
    bytes -= chunk;
    if (data) data = static_cast<const std::uint8_t*>(data) + chunk;
  }
}
