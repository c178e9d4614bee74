// A PipeWire player for the comparison benchmark: it plays 32-bit float audio into the
// default sink, silence or a steady tone, and on request puts a click at the start of the
// next graph cycle and reports when that cycle began.
//
//   click_player [--tone] [--tone-hz HZ]... [--latency FRAMES]
//
// --tone plays 440 Hz; each --tone-hz adds a sine of that frequency, at the same level.
//
// Standard output: "ready <pid> <object.serial of its stream node>" once the stream is
// streaming (a reference recorder targets that serial), then for every line read on
// standard input one line "click <cycle start ns, CLOCK_MONOTONIC> <quantum frames>". End
// of file on standard input ends the player.
#include <pipewire/pipewire.h>
#include <spa/node/io.h>
#include <spa/param/audio/format-utils.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Plays the tones, or silence, from a PipeWire stream callback while the main thread turns input
// lines into click requests. The main thread connects the stream, waits for it to run, looks up
// its node's serial in the registry and then serves standard input. Requests and results cross
// between the threads through atomics in one shared Player, so the audio callback takes no lock.
// The stream must be streaming before the registry lookup, because the lookup matches on the
// stream's node id.
constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kClickFrames = 48;  // 1 ms
constexpr float kClickLevel = 0.5f;
// Tones are summed without scaling, so five of them can together peak at 5 * 0.2 = 1.0.
constexpr float kToneLevel = 0.2f;

// Passed as the user data of both listeners, so it must outlive the stream and the registry hook.
// The tone vectors are filled before the stream connects; from then on onProcess alone uses them.
struct Player {
  pw_thread_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  std::vector<double> toneHz;
  std::vector<double> phases;
  spa_io_position* position = nullptr;  // written on the data thread's io_changed
  std::atomic<bool> streaming{false};
  std::atomic<bool> clickWanted{false};
  std::atomic<bool> clickDone{false};
  std::atomic<std::int64_t> clickCycleNs{0};
  std::atomic<std::int64_t> clickQuantum{0};
  // Finding the serial of our own node: the registry announces every global.
  pw_registry* registry = nullptr;
  spa_hook registryListener{};
  std::uint32_t nodeId = SPA_ID_INVALID;
  // Negative until onGlobal has seen our node; main polls for that.
  std::atomic<long long> serial{-1};
};

// Runs on PipeWire's real-time data thread because of PW_STREAM_FLAG_RT_PROCESS, so it must not
// block, lock or print.
void onProcess(void* data) {
  auto* p = static_cast<Player*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(p->stream);
  if (b == nullptr) return;
  spa_data& d = b->buffer->datas[0];
  if (d.data == nullptr) {
    pw_stream_queue_buffer(p->stream, b);
    return;
  }
  const std::uint32_t stride = sizeof(float) * kChannels;
  std::uint32_t frames = d.maxsize / stride;
  // A request of 0 means no preference, and the buffer is filled. With 8-byte frames, a maxsize of
  // 8192 gives 1024 frames; a request of 256 lowers that to 256.
  if (b->requested != 0 && b->requested < frames) frames = static_cast<std::uint32_t>(b->requested);
  auto* out = static_cast<float*>(d.data);
  for (std::uint32_t f = 0; f < frames; ++f) {
    float v = 0.0f;
    for (std::size_t t = 0; t < p->toneHz.size(); ++t) {
      v += kToneLevel * static_cast<float>(std::sin(p->phases[t]));
      // The phase carries over to the next buffer, so the wave has no jump at the boundary.
      // Wrapping at 2 pi keeps it small and precise; 440 Hz advances it by about 0.0576 per frame.
      p->phases[t] = std::fmod(p->phases[t] + 2.0 * M_PI * p->toneHz[t] / kRate, 2.0 * M_PI);
    }
    for (int c = 0; c < kChannels; ++c) out[f * kChannels + c] = v;
  }
  // The exchange takes the request and clears it in one step, so one request gives one click. The
  // click replaces the tone's samples, whose phases have already advanced, so the tone resumes
  // where it would have been.
  if (p->clickWanted.exchange(false)) {
    for (std::uint32_t f = 0; f < frames && f < kClickFrames; ++f)
      for (int c = 0; c < kChannels; ++c) out[f * kChannels + c] = kClickLevel;
    std::int64_t cycleNs = 0;
    std::int64_t quantum = frames;
    if (p->position != nullptr) {
      cycleNs = static_cast<std::int64_t>(p->position->clock.nsec);
      quantum = static_cast<std::int64_t>(p->position->clock.duration);
    } else {
      // Without a position area the time of this callback stands in for the cycle start, and the
      // frames written for the quantum.
      timespec ts{};
      clock_gettime(CLOCK_MONOTONIC, &ts);
      cycleNs = std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
    }
    p->clickCycleNs.store(cycleNs);
    p->clickQuantum.store(quantum);
    // Stored last: once main sees clickDone, the time and quantum above are already in place.
    p->clickDone.store(true);
  }
  d.chunk->offset = 0;
  d.chunk->stride = static_cast<std::int32_t>(stride);
  d.chunk->size = frames * stride;
  pw_stream_queue_buffer(p->stream, b);
}

// A null or too small area leaves position null, which sends onProcess to its clock fallback.
void onIoChanged(void* data, std::uint32_t id, void* area, std::uint32_t size) {
  auto* p = static_cast<Player*>(data);
  if (id == SPA_IO_Position)
    p->position = size >= sizeof(spa_io_position) ? static_cast<spa_io_position*>(area) : nullptr;
}

// The streaming flag is never cleared, so a later pause does not show in it. An error is just
// printed; during startup main notices it by running out of time.
void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* p = static_cast<Player*>(data);
  if (state == PW_STREAM_STATE_STREAMING) p->streaming.store(true);
  if (state == PW_STREAM_STATE_ERROR) std::fprintf(stderr, "click_player: stream error: %s\n", error ? error : "");
}

void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char*, std::uint32_t, const spa_dict* props) {
  auto* p = static_cast<Player*>(data);
  const char* serial = props != nullptr ? spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL) : nullptr;
  if (id == p->nodeId && serial != nullptr) p->serial.store(std::atoll(serial));
}

pw_registry_events makeRegistryEvents() {
  pw_registry_events events{};
  events.version = PW_VERSION_REGISTRY_EVENTS;
  events.global = onGlobal;
  return events;
}

// The hook keeps a pointer to this table, not a copy, so it has to live as long as the listener.
const pw_registry_events kRegistryEvents = makeRegistryEvents();

pw_stream_events makeEvents() {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = onStateChanged;
  events.io_changed = onIoChanged;
  events.process = onProcess;
  return events;
}

const pw_stream_events kEvents = makeEvents();

}  // namespace

int main(int argc, char** argv) {
  Player player;
  std::string latency = "1024";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--tone") {
      player.toneHz.push_back(440.0);
    } else if (arg == "--tone-hz" && i + 1 < argc) {
      // Text that is not a number becomes 0 Hz, whose sine stays at zero.
      player.toneHz.push_back(std::atof(argv[++i]));
    } else if (arg == "--latency" && i + 1 < argc) {
      latency = argv[++i];
    } else {
      std::fprintf(stderr, "usage: click_player [--tone] [--tone-hz HZ]... [--latency FRAMES]\n");
      return 64;
    }
  }
  // onProcess indexes both vectors with the same t, so their sizes must match.
  player.phases.assign(player.toneHz.size(), 0.0);
  // Line buffering gets each reply to a reader on a pipe at once.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  pw_init(&argc, &argv);
  player.loop = pw_thread_loop_new("click-player", nullptr);
  const std::string nodeLatency = latency + "/" + std::to_string(kRate);
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE, "Music", PW_KEY_APP_NAME,
      "click_player", PW_KEY_NODE_NAME, "click_player", PW_KEY_NODE_LATENCY, nodeLatency.c_str(), nullptr);
  // The stream takes ownership of props.
  player.stream = pw_stream_new_simple(pw_thread_loop_get_loop(player.loop), "click_player", props, &kEvents, &player);

  std::uint8_t podBuffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBuffer, sizeof(podBuffer));
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = kRate;
  info.channels = kChannels;
  info.position[0] = SPA_AUDIO_CHANNEL_FL;
  info.position[1] = SPA_AUDIO_CHANNEL_FR;
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};

  pw_thread_loop_lock(player.loop);
  const int rc = pw_stream_connect(
      player.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS),
      params, 1);
  pw_thread_loop_unlock(player.loop);
  if (rc < 0 || pw_thread_loop_start(player.loop) < 0) {
    std::fprintf(stderr, "click_player: cannot connect a stream (%s)\n", std::strerror(-rc));
    return 69;
  }
  // Waits about 10 s at most, without the loop lock, which the loop thread needs to deliver the
  // state change.
  for (int i = 0; i < 1000 && !player.streaming.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!player.streaming.load()) {
    std::fprintf(stderr, "click_player: the stream did not start\n");
    return 69;
  }
  // The registry lists every global it knows when bound, our node among them.
  pw_thread_loop_lock(player.loop);
  // Set before the listener is added, under the same lock, so onGlobal never compares against the
  // invalid id.
  player.nodeId = pw_stream_get_node_id(player.stream);
  player.registry = pw_core_get_registry(pw_stream_get_core(player.stream), PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(player.registry, &player.registryListener, &kRegistryEvents, &player);
  pw_thread_loop_unlock(player.loop);
  for (int i = 0; i < 500 && player.serial.load() < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (player.serial.load() < 0) {
    std::fprintf(stderr, "click_player: the registry did not show the stream's node\n");
    return 69;
  }
  std::printf("ready %d %lld\n", static_cast<int>(getpid()), player.serial.load());

  char line[256];
  while (std::fgets(line, sizeof(line), stdin) != nullptr) {
    // Cleared before the request is raised; the other way round could erase the new click's
    // answer. After about 2 s without one, the reply is "click 0 0".
    player.clickDone.store(false);
    player.clickWanted.store(true);
    for (int i = 0; i < 2000 && !player.clickDone.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (player.clickDone.load())
      std::printf("click %lld %lld\n", static_cast<long long>(player.clickCycleNs.load()),
                  static_cast<long long>(player.clickQuantum.load()));
    else
      std::printf("click 0 0\n");
  }
  pw_thread_loop_lock(player.loop);
  spa_hook_remove(&player.registryListener);
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(player.registry));
  pw_thread_loop_unlock(player.loop);
  // Stopping joins the loop thread, so the lock must be released first. The stream goes before the
  // loop it runs on.
  pw_thread_loop_stop(player.loop);
  pw_stream_destroy(player.stream);
  pw_thread_loop_destroy(player.loop);
  pw_deinit();
  return 0;
}
