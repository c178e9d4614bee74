// Cost of the PCM streamer's data path, on 48 kHz stereo.
//
// StreamerIntoPipe/FRAMES/RATE: the whole way, as a capture runs it: blocks of FRAMES
// frames at RATE Hz (256 and 1024, as the graph delivers them; 44100 is resampled to
// 48000) pushed into a streamer whose writer thread writes into a real pipe, which a
// reader thread drains; at most two blocks are in flight. Before the run, the same bytes
// per block go through a bare pipe (a quarter of a second, after as long a warm-up),
// written by this thread and drained the same way:
// x_bare_pipe_wall and x_bare_pipe_cpu are the streamer's wall time and CPU time (all
// threads) per block as multiples of the bare pipe's (1.0 = as cheap as a bare pipe).
// BarePipeWriteAndRead/FRAMES: that reference alone.
//
// Memcpy: one copy of the block, the yardstick; every pass-through run also times a
// memcpy of its own bytes just before it and reports x_memcpy, its throughput as a
// multiple of that copy's (1.0 = as fast as one memcpy).
// PassThroughPushAndDrain: on one thread, push the block and run the writer's drain copy
// (out of the ring in chunks) until the ring is empty: the two copies the design makes.
// PassThroughPushDrainAndWrite: the same, with each chunk also written to /dev/null.
// PassThroughThroughWriterThread: push the block and wait, on this thread, until the
// writer thread has put it into a pipe and it has been read back.
// Resample: the producer's work for one 10 ms block, as x_realtime (seconds of audio per
// second of one core).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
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
void resample(benchmark::State& state, double inRate, std::int64_t channels, int outRate = 48000,
              std::int64_t outChannels = 0) {
  const std::int64_t frames = std::int64_t(inRate / 100);
  const std::vector<float> block = testSignal(std::size_t(frames * channels));
  StopFlag& flag = newStopFlag();
  flag.stop();
  auto streamer = PcmPipeStreamer::create(outRate, outChannels > 0 ? outChannels : channels, -1, flag);
  for (auto _ : state) {
    streamer->pushInterleaved(block.data(), frames, channels, inRate);
    benchmark::ClobberMemory();
  }
  const double audioSeconds = double(state.iterations()) * double(frames) / inRate;
  state.counters["x_realtime"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
}

// A reader thread that empties a pipe and counts what it read.
struct PipeDrain {
  int readFd = -1;
  int writeFd = -1;
  std::atomic<std::int64_t> received{0};
  std::thread reader;
};

void startDrain(PipeDrain& d) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  d.readFd = fds[0];
  d.writeFd = fds[1];
  d.reader = std::thread([&d] {
    static thread_local std::vector<char> buf(1 << 16);
    for (ssize_t n; (n = ::read(d.readFd, buf.data(), buf.size())) > 0;) {
      d.received.fetch_add(n);
      d.received.notify_all();
    }
  });
}

// Once the write end is closed (and no writer holds it), the reader sees end of file.
void stopDrain(PipeDrain& d) {
  ::close(d.writeFd);
  d.reader.join();
  ::close(d.readFd);
}

void waitForBytes(PipeDrain& d, std::int64_t target) {
  for (std::int64_t got = d.received.load(); got < target; got = d.received.load()) d.received.wait(got);
}

// Like waitForBytes, but gives up after a second: false when the bytes never came.
bool awaitAll(PipeDrain& d, std::int64_t target) {
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  while (d.received.load() < target)
    if (Clock::now() > deadline)
      return false;
    else
      std::this_thread::sleep_for(std::chrono::microseconds(100));
  return true;
}

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Blocks in flight between the producer and the reader, at most.
constexpr std::int64_t kInFlight = 2;

struct PerBlock {
  double wallSeconds = 0;
  double cpuSeconds = 0;
};

void writeBlock(int fd, const std::vector<char>& block) {
  for (std::size_t done = 0; done < block.size();) {
    const ssize_t n = ::write(fd, block.data() + done, block.size() - done);
    if (n <= 0) throw std::runtime_error("write");
    done += std::size_t(n);
  }
}

// A bare pipe: this thread writes blocks of `bytes` and a reader drains them, for a
// quarter of a second after a warm-up of as many blocks as are timed.
PerBlock barePipe(std::size_t bytes) {
  const std::vector<char> block(bytes, 1);
  PipeDrain drain;
  startDrain(drain);
  std::int64_t k = 0;
  auto start = Clock::now();
  double cpu0 = processCpuSeconds();
  std::int64_t blocks = 0;
  for (bool warm = false;; ++k) {
    writeBlock(drain.writeFd, block);
    waitForBytes(drain, std::int64_t(bytes) * (k + 1 - kInFlight));
    if (Clock::now() - start < std::chrono::milliseconds(250)) continue;
    if (warm) {
      blocks = k + 1 - blocks;
      break;
    }
    warm = true;
    blocks = k + 1;
    start = Clock::now();
    cpu0 = processCpuSeconds();
  }
  waitForBytes(drain, std::int64_t(bytes) * (k + 1));
  PerBlock cost;
  cost.cpuSeconds = (processCpuSeconds() - cpu0) / double(blocks);
  cost.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count() / double(blocks);
  stopDrain(drain);
  return cost;
}

void BM_BarePipeWriteAndRead(benchmark::State& state) {
  const std::vector<char> block(stereoBytes(state.range(0)), 1);
  const auto bytes = std::int64_t(block.size());
  PipeDrain drain;
  startDrain(drain);
  std::int64_t k = 0;
  for (auto _ : state) {
    writeBlock(drain.writeFd, block);
    ++k;
    waitForBytes(drain, bytes * (k - kInFlight));
  }
  waitForBytes(drain, bytes * k);
  state.SetBytesProcessed(bytes * k);
  stopDrain(drain);
}

void BM_StreamerIntoPipe(benchmark::State& state) {
  const std::int64_t frames = state.range(0);
  const double inRate = double(state.range(1));
  const std::vector<float> block = testSignal(std::size_t(frames) * 2);
  // What one block becomes at 48 kHz, on average.
  const double outBytesPerBlock = double(stereoBytes(1)) * double(frames) * 48000.0 / inRate;
  const PerBlock bare = barePipe(stereoBytes(std::llround(outBytesPerBlock / double(stereoBytes(1)))));

  PipeDrain drain;
  startDrain(drain);
  auto streamer = PcmPipeStreamer::create(48000, 2, drain.writeFd, newStopFlag());
  std::int64_t k = 0;
  const auto start = Clock::now();
  const double cpu0 = processCpuSeconds();
  for (auto _ : state) {
    streamer->pushInterleaved(block.data(), frames, 2, inRate);
    ++k;
    waitForBytes(drain, std::int64_t(outBytesPerBlock * double(k - kInFlight)));
  }
  // The resampler may hold back a frame.
  if (!awaitAll(drain, std::int64_t(outBytesPerBlock * double(k)) - std::int64_t(stereoBytes(2))))
    state.SkipWithError("bytes were lost");
  const double cpu = (processCpuSeconds() - cpu0) / double(k);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count() / double(k);
  state.SetBytesProcessed(std::int64_t(outBytesPerBlock * double(k)));
  state.counters["x_bare_pipe_wall"] = wall / bare.wallSeconds;
  state.counters["x_bare_pipe_cpu"] = cpu / bare.cpuSeconds;

  streamer->close();
  while (streamer.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  streamer.reset();  // the last reference: the writer's last write is over
  stopDrain(drain);
}

void BM_Resample44100StereoTo48000(benchmark::State& state) { resample(state, 44100, 2); }
void BM_Resample192000With32ChannelsTo48000(benchmark::State& state) { resample(state, 192000, 32); }
// Speech recognition's format from a server that cannot convert.
void BM_Resample48000StereoTo16000Mono(benchmark::State& state) { resample(state, 48000, 2, 16000, 1); }

BENCHMARK(BM_StreamerIntoPipe)->ArgsProduct({{256, 1024}, {48000, 44100}})->UseRealTime();
BENCHMARK(BM_BarePipeWriteAndRead)->Arg(256)->Arg(1024)->UseRealTime();
BENCHMARK(BM_Memcpy)->Arg(256)->Arg(1024)->Arg(4800);
BENCHMARK(BM_PassThroughPushAndDrain)->Arg(256)->Arg(1024)->Arg(4800);
BENCHMARK(BM_PassThroughPushDrainAndWrite)->Arg(256)->Arg(1024)->Arg(4800);
BENCHMARK(BM_PassThroughThroughWriterThread)->Arg(256)->Arg(1024)->Arg(4800)->UseRealTime();
BENCHMARK(BM_Resample44100StereoTo48000);
BENCHMARK(BM_Resample48000StereoTo16000Mono);
BENCHMARK(BM_Resample192000With32ChannelsTo48000);

}  // namespace
