// Cost of the PCM streamer's data path, on blocks of 10 ms, 100 ms and 200 ms (a full
// ring) of 48 kHz stereo.
//
// Memcpy: one copy of the block, the yardstick; every pass-through run also times a
// memcpy of its own bytes just before it and reports x_memcpy, its throughput as a
// multiple of that copy's (1.0 = as fast as one memcpy).
// PassThroughPushAndDrain: on one thread, push the block and run the writer's drain copy
// (out of the ring in chunks) until the ring is empty: the two copies the design makes.
// PassThroughPushDrainAndWrite: the same, with each chunk also written to /dev/null.
// PassThroughThroughWriterThread: the whole way: push the block and wait until the writer
// thread has put it into a pipe and it has been read back; two thread wake-ups per block.
// Resample: the producer's work for one 10 ms block, as x_realtime (seconds of audio per
// second of one core).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "capture/pcm_pipe_streamer.h"

struct PcmPipeStreamerProbe {
  // The writer's drain step without its thread: every queued chunk out of the ring, and
  // written to the descriptor when write is set.
  static void drain(PcmPipeStreamer& streamer, float* chunk, bool write) {
    while (const std::int64_t k = streamer.take(chunk)) {
      if (write && streamer.writeAll(chunk, k) != 0) throw std::runtime_error("write");
      benchmark::ClobberMemory();
    }
  }
};

namespace {

using Clock = std::chrono::steady_clock;

StopFlag& newStopFlag() {
  static std::mutex guard;
  static auto* flags = new std::deque<StopFlag>;  // outlive the detached writers
  std::lock_guard hold(guard);
  return flags->emplace_back();
}

std::vector<float> testSignal(std::size_t samples) {
  std::vector<float> signal(samples);
  for (std::size_t i = 0; i < samples; ++i) signal[i] = float(i % 1000) / 1000.0f - 0.5f;
  return signal;
}

std::size_t stereoBytes(std::int64_t frames) { return std::size_t(frames) * 2 * sizeof(float); }

// Seconds per memcpy of this many bytes, timed here and now.
double memcpySeconds(std::size_t bytes) {
  const std::vector<float> from = testSignal(bytes / sizeof(float));
  std::vector<float> to(from.size());
  constexpr int kWarmUp = 1000, kTimed = 20000;
  Clock::time_point start;
  for (int i = 0; i < kWarmUp + kTimed; ++i) {
    if (i == kWarmUp) start = Clock::now();
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / kTimed;
}

// Runs one pass-through iteration per benchmark iteration and reports x_memcpy.
template <typename Iteration>
void passThrough(benchmark::State& state, Iteration&& iteration) {
  const std::size_t bytes = stereoBytes(state.range(0));
  const double copySeconds = memcpySeconds(bytes);
  const auto start = Clock::now();
  for (auto _ : state) iteration();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
  state.counters["x_memcpy"] = copySeconds * double(state.iterations()) / seconds;
}

void BM_Memcpy(benchmark::State& state) {
  const std::size_t bytes = stereoBytes(state.range(0));
  const std::vector<float> source = testSignal(bytes / sizeof(float));
  std::vector<float> target(source.size());
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), bytes);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
}

void pushAndDrain(benchmark::State& state, bool write) {
  const std::int64_t frames = state.range(0);
  const std::vector<float> block = testSignal(std::size_t(frames) * 2);
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  StopFlag& flag = newStopFlag();
  flag.stop();  // the writer thread ends at once; this thread drains
  auto streamer = PcmPipeStreamer::create(48000, 2, devNull, flag);
  std::vector<float> chunk(std::size_t(streamer->chunkSamples()));
  passThrough(state, [&] {
    streamer->pushInterleaved(block.data(), frames, 2, 48000);
    PcmPipeStreamerProbe::drain(*streamer, chunk.data(), write);
  });
  ::close(devNull);
}

void BM_PassThroughPushAndDrain(benchmark::State& state) { pushAndDrain(state, false); }
void BM_PassThroughPushDrainAndWrite(benchmark::State& state) { pushAndDrain(state, true); }

void BM_PassThroughThroughWriterThread(benchmark::State& state) {
  const std::int64_t frames = state.range(0);
  const std::size_t bytes = stereoBytes(frames);
  const std::vector<float> block = testSignal(std::size_t(frames) * 2);
  std::vector<char> received(bytes);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);  // the writer never waits for this reader
  auto streamer = PcmPipeStreamer::create(48000, 2, fds[1], newStopFlag());
  passThrough(state, [&] {
    streamer->pushInterleaved(block.data(), frames, 2, 48000);
    for (std::size_t got = 0; got < bytes;) {
      const ssize_t n = ::read(fds[0], received.data() + got, bytes - got);
      if (n <= 0) throw std::runtime_error("read");
      got += std::size_t(n);
    }
  });
  if (std::memcmp(received.data(), block.data(), bytes) != 0) state.SkipWithError("bytes differ");

  streamer->close();
  while (streamer.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  streamer.reset();  // the last reference: the writer's last write is over
  ::close(fds[0]);
  ::close(fds[1]);
}

// 10 ms blocks of inRate input into a 48 kHz streamer whose writer has ended: only the
// producer's work (mapping, interpolation, queueing) is timed.
void resample(benchmark::State& state, double inRate, std::int64_t channels) {
  const std::int64_t frames = std::int64_t(inRate / 100);
  const std::vector<float> block = testSignal(std::size_t(frames * channels));
  StopFlag& flag = newStopFlag();
  flag.stop();
  auto streamer = PcmPipeStreamer::create(48000, channels, -1, flag);
  for (auto _ : state) {
    streamer->pushInterleaved(block.data(), frames, channels, inRate);
    benchmark::ClobberMemory();
  }
  const double audioSeconds = double(state.iterations()) * double(frames) / inRate;
  state.counters["x_realtime"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
}

void BM_Resample44100StereoTo48000(benchmark::State& state) { resample(state, 44100, 2); }
void BM_Resample192000With32ChannelsTo48000(benchmark::State& state) { resample(state, 192000, 32); }

BENCHMARK(BM_Memcpy)->Arg(480)->Arg(4800)->Arg(9600);
BENCHMARK(BM_PassThroughPushAndDrain)->Arg(480)->Arg(4800)->Arg(9600);
BENCHMARK(BM_PassThroughPushDrainAndWrite)->Arg(480)->Arg(4800)->Arg(9600);
BENCHMARK(BM_PassThroughThroughWriterThread)->Arg(480)->Arg(4800)->Arg(9600)->UseRealTime();
BENCHMARK(BM_Resample44100StereoTo48000);
BENCHMARK(BM_Resample192000With32ChannelsTo48000);

}  // namespace
