#include "platform/pipewire/pipewire_capture_stream.h"

#include <pipewire/pipewire.h>
#include <spa/debug/types.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/type-info.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <thread>

#include "base/stop_flag.h"
#include "platform/linux/monotonic_clock.h"
#include "platform/pipewire/pipewire_connection.h"
#include "platform/pipewire/pipewire_mirror.h"

PwCaptureStream::PwCaptureStream(PwConnection& connection, const PwCaptureSettings& settings,
                                 const AudioDeviceIOBlock& block)
    : connection_(connection), settings_(settings), block_(block) {
  input_.mNumberBuffers = 1;
  input_.mBuffers[0].mNumberChannels = settings.channels;
  output_.mNumberBuffers = 0;
}

std::unique_ptr<PwCaptureStream> PwCaptureStream::create(PwConnection& connection, const PwCaptureSettings& settings,
                                                         const AudioDeviceIOBlock& block) {
  if (settings.channels == 0 || settings.rate == 0) return nullptr;
  std::unique_ptr<PwCaptureStream> self(new PwCaptureStream(connection, settings, block));
  // The program links the stream itself, never the session manager.
  pw_properties* props =
      pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_NODE_NAME,
                        settings.nodeName.c_str(), PW_KEY_NODE_DONT_RECONNECT, "true", PW_KEY_NODE_AUTOCONNECT, "false",
                        // The session manager remembers nothing of it.
                        "state.restore-props", "false", "state.restore-target", "false", nullptr);
  // Every stream of ours stays out of a session manager's hands: its media class is none that
  // a session manager takes up, and it configures its own ports, one per channel. A session
  // manager that took it up would remember its volume (WirePlumber 0.4 whatever the stream
  // says) and set it on the next run's stream; one started again reconfigures the nodes it
  // takes up, and a running stream that refuses the new format (PipeWire 1.4) delivers nothing
  // from then on.
  pw_properties_set(props, PW_KEY_MEDIA_CLASS, kPwCaptureStreamClass.data());
  pw_properties_set(props, "adapter.auto-port-config",
                    "{ mode = dsp monitor = false control = false position = preserve }");
  // The stream's converter takes the graph's rate to the one it asks for. Quality 8 is a
  // 128-tap filter cut off at 93.6 % of the lower Nyquist frequency: a 7 kHz tone reaches a
  // 16 kHz capture at its level, and 12 kHz folds back over 140 dB down. The default
  // of 4 (pw-record's) cuts off at 85 % and takes 10 dB off 7 kHz; quality 10 costs a quarter
  // more than 8 for no gain that a capture could hear.
  pw_properties_set(props, "resample.quality", "8");
  // A tap's stream keeps running on a driver of the graph while nothing is linked to it (the
  // tapped application paused or gone): the PCM is a clock. An input device's runs on the
  // device, which drives it.
  if (settings.clock) pw_properties_set(props, PW_KEY_NODE_ALWAYS_PROCESS, "true");
  // An asynchronous node (PipeWire 1.2 on; older graphs ignore the key): its driver does not
  // wait for it, and it reads what its peers wrote the cycle before, a quantum late. On 1.4
  // that costs less a cycle than a node the driver waits for, as pw-record's does.
  pw_properties_set(props, "node.async", "true");
  if (!settings.nodeDescription.empty())
    pw_properties_set(props, PW_KEY_NODE_DESCRIPTION, settings.nodeDescription.c_str());
  self->stream_ = pw_stream_new(connection.core(), "corvanelle-audio-tap", props);
  if (!self->stream_) return nullptr;
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.process = onProcess;
    e.state_changed = onStateChanged;
    return e;
  }();
  pw_stream_add_listener(self->stream_, &self->listener_, &events, self.get());
  return self;
}

PwCaptureStream::~PwCaptureStream() {
  if (!stream_) return;
  stop();
  spa_hook_remove(&listener_);
  pw_stream_destroy(stream_);
}

bool PwCaptureStream::start() {
  std::uint8_t buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = settings_.rate;
  info.channels = std::min<std::uint32_t>(settings_.channels, SPA_AUDIO_MAX_CHANNELS);
  // The node's own channel order, so that nothing is remixed on the way.
  bool positioned = settings_.positions.size() == info.channels;
  for (std::uint32_t i = 0; positioned && i < info.channels; ++i) {
    info.position[i] = spa_debug_type_find_type_short(spa_type_audio_channel, settings_.positions[i].c_str());
    positioned = info.position[i] != SPA_ID_INVALID;
  }
  if (!positioned && info.channels == 1) {
    info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  } else if (!positioned && info.channels == 2) {
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
  } else if (!positioned) {
    info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
  }
  input_.mBuffers[0].mNumberChannels = info.channels;
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};

  lastDeliveryNs_.store(monotonicNanoseconds(), std::memory_order_relaxed);
  active_.store(true);
  // Connecting may start the data thread, which must never take a stop signal.
  StopSignalsBlocked blocked;
  const int result =
      pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
                        static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS |
                                                     PW_STREAM_FLAG_DONT_RECONNECT),
                        params, 1);
  if (result < 0) active_.store(false);
  return result >= 0;
}

void PwCaptureStream::stop() {
  active_.store(false);
  // A cycle that began before the flag dropped finishes its block first.
  while (inBlock_.load() != 0) std::this_thread::yield();
  if (pw_stream_get_state(stream_, nullptr) != PW_STREAM_STATE_UNCONNECTED) pw_stream_disconnect(stream_);
}

pw_stream_state PwCaptureStream::state() const { return pw_stream_get_state(stream_, nullptr); }

std::uint32_t PwCaptureStream::nodeId() const {
  const std::uint32_t id = pw_stream_get_node_id(stream_);
  return id == SPA_ID_INVALID ? 0 : id;
}

std::chrono::nanoseconds PwCaptureStream::silentFor() const {
  const std::uint64_t last = lastDeliveryNs_.load(std::memory_order_relaxed);
  const std::uint64_t now = monotonicNanoseconds();
  return std::chrono::nanoseconds(now > last ? static_cast<std::int64_t>(now - last) : 0);
}

void PwCaptureStream::onProcess(void* data) {
  // The data thread: no allocation and no lock here; the block's push waits for nothing
  // (see PcmPipeStreamer::pushInterleaved).
  auto* self = static_cast<PwCaptureStream*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
  if (!buffer) return;
  const spa_buffer* spa = buffer->buffer;
  if (spa->n_datas > 0 && spa->datas[0].data && spa->datas[0].chunk) {
    const spa_data& d = spa->datas[0];
    const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
    const std::uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
    AudioBuffer& out = self->input_.mBuffers[0];
    out.mData = static_cast<std::uint8_t*>(d.data) + offset;
    out.mDataByteSize = size;
    const AudioTimeStamp now{self->sampleTime_, monotonicNanoseconds()};
    self->inBlock_.fetch_add(1);
    if (self->active_.load() && size > 0) self->block_(&now, &self->input_, &now, &self->output_, &now);
    self->inBlock_.fetch_sub(1);
    if (size > 0) self->lastDeliveryNs_.store(now.mHostTime, std::memory_order_relaxed);
    const std::size_t frames = size / (sizeof(float) * std::max(out.mNumberChannels, 1u));
    self->sampleTime_ += static_cast<double>(frames);
  }
  pw_stream_queue_buffer(self->stream_, buffer);
}

void PwCaptureStream::onStateChanged(void* data, pw_stream_state, pw_stream_state, const char*) {
  // A stream's state changes on the loop thread.
  PwConnection& connection = static_cast<PwCaptureStream*>(data)->connection_;
  connection.assertLocked();
  connection.notifyChanged();
}
