// A PulseAudio player for the comparison benchmark: it plays 32-bit float stereo audio at
// 48000 Hz into the default sink (or --device), silence or a steady tone, and on request puts
// a click at the start of the next block it writes and reports when the server will play it.
//
//   pulse_player [--tone] [--tone-hz HZ]... [--device SINK] [--latency-ms MS]
//
// --tone plays 440 Hz; each --tone-hz adds a sine of that frequency, at the same level.
//
// Standard output: "ready <pid> <index of its sink input>" once the stream plays (parec
// --monitor-stream follows that index), then for every line read on standard input one line
// "click <ns, CLOCK_MONOTONIC, when the click's first sample is played> <frames per block>".
// The play time is the write time plus the stream's latency then (what is queued ahead of it
// plus the sink's own latency), as the server's timing reports have it. End of file on
// standard input ends the player.
#include <pulse/pulseaudio.h>
#include <time.h>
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

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kClickFrames = 48;  // 1 ms
constexpr float kClickLevel = 0.5f;
constexpr float kToneLevel = 0.05f;  // well below the probe's click threshold of 0.1

std::int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

struct Player {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  std::vector<double> toneHz;
  std::vector<double> phases;
  std::atomic<bool> clickWanted{false};
  std::vector<float> block;
};

void onContextState(pa_context* c, void* data) {
  auto* p = static_cast<Player*>(data);
  const pa_context_state_t s = pa_context_get_state(c);
  if (s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s)) pa_threaded_mainloop_signal(p->loop, 0);
}

void onStreamState(pa_stream* s, void* data) {
  auto* p = static_cast<Player*>(data);
  const pa_stream_state_t st = pa_stream_get_state(s);
  if (st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st)) pa_threaded_mainloop_signal(p->loop, 0);
}

void onWrite(pa_stream* s, std::size_t nbytes, void* data) {
  auto* p = static_cast<Player*>(data);
  const std::size_t frames = nbytes / (sizeof(float) * kChannels);
  p->block.assign(frames * kChannels, 0.0f);
  for (std::size_t f = 0; !p->toneHz.empty() && f < frames; ++f) {
    float v = 0.0f;
    for (std::size_t t = 0; t < p->toneHz.size(); ++t) {
      v += kToneLevel * static_cast<float>(std::sin(p->phases[t]));
      p->phases[t] = std::fmod(p->phases[t] + 2.0 * M_PI * p->toneHz[t] / kRate, 2.0 * M_PI);
    }
    p->block[f * kChannels] = p->block[f * kChannels + 1] = v;
  }
  if (p->clickWanted.exchange(false)) {
    for (std::size_t i = 0; i < std::min<std::size_t>(frames, kClickFrames) * kChannels; ++i) p->block[i] = kClickLevel;
    // The latency of a sample written now: what the server still holds of this stream
    // ahead of it plus the sink's latency.
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(s, &latency, &negative) != 0 || negative) latency = 0;
    std::printf("click %lld %zu\n", static_cast<long long>(nowNs() + static_cast<std::int64_t>(latency) * 1000),
                frames);
    std::fflush(stdout);
  }
  pa_stream_write(s, p->block.data(), frames * sizeof(float) * kChannels, nullptr, 0, PA_SEEK_RELATIVE);
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "pulse_player: %s\n", what.c_str());
  std::exit(70);
}

}  // namespace

int main(int argc, char** argv) {
  Player p;
  const char* device = nullptr;
  int latencyMs = 20;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--tone")
      p.toneHz.push_back(440.0);
    else if (a == "--tone-hz" && i + 1 < argc)
      p.toneHz.push_back(std::atof(argv[++i]));
    else if (a == "--device" && i + 1 < argc)
      device = argv[++i];
    else if (a == "--latency-ms" && i + 1 < argc)
      latencyMs = std::atoi(argv[++i]);
    else
      fail("usage: pulse_player [--tone] [--tone-hz HZ]... [--device SINK] [--latency-ms MS]");
  }
  p.phases.assign(p.toneHz.size(), 0.0);
  p.loop = pa_threaded_mainloop_new();
  // A crowd of players starting at once can fill the server socket's backlog, and a connect
  // that finds it full fails at once: such a player tries again a little later.
  for (int attempt = 0;; ++attempt) {
    p.context = pa_context_new(pa_threaded_mainloop_get_api(p.loop), "bench pulse_player");
    pa_context_set_state_callback(p.context, onContextState, &p);
    if (pa_context_connect(p.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) break;
    if (attempt == 50) fail("cannot connect");
    pa_context_unref(p.context);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pa_threaded_mainloop_lock(p.loop);
  if (pa_threaded_mainloop_start(p.loop) < 0) fail("cannot start the loop");
  while (pa_context_get_state(p.context) != PA_CONTEXT_READY) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(p.context))) fail("cannot connect to the server");
    pa_threaded_mainloop_wait(p.loop);
  }
  const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
  p.stream = pa_stream_new(p.context, "bench player", &sampleFormat, nullptr);
  pa_stream_set_state_callback(p.stream, onStreamState, &p);
  pa_stream_set_write_callback(p.stream, onWrite, &p);
  // A short buffer, as a game or a call would ask for, so that a click reaches the sink soon.
  const std::uint32_t target = static_cast<std::uint32_t>(pa_usec_to_bytes(latencyMs * 1000ULL, &sampleFormat));
  const pa_buffer_attr attr{static_cast<std::uint32_t>(-1), target, static_cast<std::uint32_t>(-1),
                            static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1)};
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                    PA_STREAM_AUTO_TIMING_UPDATE);
  if (pa_stream_connect_playback(p.stream, device, &attr, flags, nullptr, nullptr) < 0) fail("cannot play");
  while (pa_stream_get_state(p.stream) != PA_STREAM_READY) {
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(p.stream))) fail("the stream failed");
    pa_threaded_mainloop_wait(p.loop);
  }
  std::printf("ready %d %u\n", static_cast<int>(getpid()), pa_stream_get_index(p.stream));
  std::fflush(stdout);
  pa_threaded_mainloop_unlock(p.loop);

  char line[256];
  while (std::fgets(line, sizeof(line), stdin) != nullptr) p.clickWanted = true;

  pa_threaded_mainloop_lock(p.loop);
  pa_stream_disconnect(p.stream);
  pa_stream_unref(p.stream);
  pa_context_disconnect(p.context);
  pa_context_unref(p.context);
  pa_threaded_mainloop_unlock(p.loop);
  pa_threaded_mainloop_stop(p.loop);
  pa_threaded_mainloop_free(p.loop);
  return 0;
}
