// The writer thread against real pipes: the bytes that come out, a reader that goes away,
// close() and stop with audio queued, a reader that falls behind, and all of it at once
// from several threads.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/pcm_pipe_streamer.h"
#include "pcm_test_support.h"

// Holds the writer thread inside its take of a chunk, where a lock would be held.
struct PcmPipeStreamerProbe {
  static void setTakeHook(PcmPipeStreamer& streamer, void (*call)(void*), void* context) {
    static PcmPipeStreamer::TakeHook hook;  // one test at a time installs it
    hook = {call, context};
    streamer.takeHook_.store(&hook);
  }
};

namespace {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Pipe {
  explicit Pipe(int size = 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    readFd = fds[0];
    writeFd = fds[1];
    capacity = size > 0 ? ::fcntl(writeFd, F_SETPIPE_SZ, size) : ::fcntl(writeFd, F_GETPIPE_SZ);
  }
  ~Pipe() {
    closeRead();
    if (writeFd >= 0) ::close(writeFd);
  }
  void closeRead() {
    if (readFd >= 0) ::close(readFd);
    readFd = -1;
  }
  int buffered() const {
    int bytes = 0;
    ::ioctl(readFd, FIONREAD, &bytes);
    return bytes;
  }
  // Reads what arrives until done says so or nothing more comes within the limit.
  std::string readUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit = 5s) {
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    while (!done(bytes) && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{readFd, POLLIN, 0};
      if (::poll(&ready, 1, 10) <= 0) continue;
      const ssize_t got = ::read(readFd, buffer, sizeof buffer);
      if (got <= 0) break;
      bytes.append(buffer, std::size_t(got));
    }
    return bytes;
  }
  int readFd = -1;
  int writeFd = -1;
  int capacity = 0;
};

// Waits until the writer has let go of the streamer, then drops the last reference on
// this thread: that orders all the writer did before whatever this thread does next
// (closing the writer's descriptor, say). False if the writer still holds it.
bool releaseAfterWriter(std::shared_ptr<PcmPipeStreamer>& streamer) {
  if (!waitFor([&] { return streamer.use_count() == 1; })) return false;
  streamer.reset();
  return true;
}

// The streamer's writer must be gone before its descriptor is closed.
void finish(std::shared_ptr<PcmPipeStreamer>& streamer, Pipe& pipe) {
  if (!streamer) return;
  streamer->close();
  pipe.closeRead();  // a writer stuck in a full pipe fails out of its write
  if (!releaseAfterWriter(streamer)) {
    pipe.writeFd = -1;  // leaked rather than reused under a writer that still runs
    ADD_FAILURE() << "writer still running";
  }
}

// A streamer writing into its own pipe, its writer finished however the test ends.
struct PipedStreamer {
  PipedStreamer(std::int64_t rate, std::int64_t channels, int pipeSize = 0)
      : pipe(pipeSize), flag(newStopFlag()), streamer(PcmPipeStreamer::create(rate, channels, pipe.writeFd, flag)) {}
  ~PipedStreamer() { finish(streamer, pipe); }
  Pipe pipe;
  StopFlag& flag;
  std::shared_ptr<PcmPipeStreamer> streamer;
};

std::string littleEndian(const std::vector<float>& samples) {
  std::string bytes;
  for (float sample : samples) {
    const auto bits = std::bit_cast<std::uint32_t>(sample);
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(char((bits >> shift) & 0xFF));
  }
  return bytes;
}

std::vector<float> floatsOf(const std::string& bytes) {
  std::vector<float> samples(bytes.size() / 4);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  return samples;
}

// Frame i of a test stream: channel c holds 8 i + c, so a frame read back names itself.
std::vector<float> indexedFrames(std::int64_t first, std::int64_t frames, std::int64_t channels) {
  std::vector<float> samples;
  for (std::int64_t i = first; i < first + frames; ++i)
    for (std::int64_t c = 0; c < channels; ++c) samples.push_back(float(8 * i + c));
  return samples;
}

// The frame indices of a stream, or a failure for a frame whose samples disagree.
std::vector<std::int64_t> frameIndices(const std::vector<float>& samples, std::int64_t channels) {
  std::vector<std::int64_t> indices;
  EXPECT_EQ(samples.size() % std::size_t(channels), 0u);
  for (std::size_t f = 0; f + std::size_t(channels) <= samples.size(); f += std::size_t(channels)) {
    for (std::int64_t c = 0; c < channels; ++c) {
      if (samples[f + std::size_t(c)] != samples[f] + float(c)) {
        ADD_FAILURE() << "frame at sample " << f << " is torn: channel " << c << " holds "
                      << samples[f + std::size_t(c)] << " after " << samples[f];
        return indices;
      }
    }
    indices.push_back(std::int64_t(samples[f]) / 8);
  }
  return indices;
}

class PcmPipeOutput : public testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }  // as the capture modes have it
};

TEST_F(PcmPipeOutput, WritesLittleEndianFloatsInOrder) {
  struct Case {
    const char* name;
    std::int64_t inChannels;
    std::vector<std::vector<float>> blocks;
    std::vector<float> written;
  };
  const float tiny = 0x1p-140f;  // subnormal
  const std::vector<Case> cases = {
      {"stereo", 2, {{0.5f, -1.25f, tiny, -0.0f}, {1e30f, -3.0f}}, {0.5f, -1.25f, tiny, -0.0f, 1e30f, -3.0f}},
      {"mono", 1, {{0.25f, -2.0f}, {7.0f}}, {0.25f, 0.25f, -2.0f, -2.0f, 7.0f, 7.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipedStreamer run(48000, 2);
    // Plain references: clang 14 cannot capture structured bindings in lambdas.
    auto& pipe = run.pipe;
    StopFlag& flag = run.flag;
    auto& streamer = run.streamer;
    for (const auto& block : c.blocks)
      streamer->pushInterleaved(block.data(), std::int64_t(block.size()) / c.inChannels, c.inChannels, 48000);
    const std::string expected = littleEndian(c.written);
    EXPECT_EQ(pipe.readUntil([&](const std::string& got) { return got.size() >= expected.size(); }), expected);
    EXPECT_EQ(pipe.buffered(), 0);
    EXPECT_FALSE(flag.isStopped());
  }
}

TEST_F(PcmPipeOutput, ClosedReadEndStopsTheWriter) {
  PipedStreamer run(48000, 2);
  // Plain references: clang 14 cannot capture structured bindings in lambdas.
  auto& pipe = run.pipe;
  StopFlag& flag = run.flag;
  auto& streamer = run.streamer;
  const std::vector<float> block = indexedFrames(0, 256, 2);
  streamer->pushInterleaved(block.data(), 256, 2, 48000);
  ASSERT_EQ(pipe.readUntil([&](const std::string& got) { return got.size() >= block.size() * 4; }).size(),
            block.size() * 4);
  ASSERT_FALSE(flag.isStopped());

  ASSERT_EQ(streamer->writeError(), 0);

  pipe.closeRead();
  streamer->pushInterleaved(block.data(), 256, 2, 48000);
  EXPECT_TRUE(waitFor([&] { return flag.isStopped(); }));
  EXPECT_EQ(streamer->writeError(), EPIPE) << "a reader that went away, which the capture takes as a stop";

  EXPECT_TRUE(releaseAfterWriter(streamer)) << "the writer still holds the streamer";
}

TEST_F(PcmPipeOutput, FailedWriteIsRecordedBeforeTheStop) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  StopFlag& flag = newStopFlag();
  auto streamer = PcmPipeStreamer::create(48000, 2, full, flag);
  const std::vector<float> block = indexedFrames(0, 256, 2);
  streamer->pushInterleaved(block.data(), 256, 2, 48000);
  flag.wait();  // woken by the writer's stop
  EXPECT_TRUE(flag.isStopped());
  EXPECT_EQ(streamer->writeError(), ENOSPC);
  EXPECT_TRUE(releaseAfterWriter(streamer)) << "the writer still holds the streamer";
  ::close(full);
}

TEST_F(PcmPipeOutput, CloseOrStopWritesNothingBeyondThePieceInFlight) {
  struct Case {
    const char* name;
    bool viaClose;
    std::int64_t channels;
    // What reaches the reader: the audio thread fills the empty 4096-byte pipe itself. In
    // stereo that ends on a frame and the writer takes one chunk of the rest, stuck in its
    // write; with 3 channels the pipe's 4096 bytes end inside frame 341, and the writer is
    // stuck writing that frame's last 8 bytes (or writes them on its way out, when the stop
    // comes first), after which nothing more goes.
    std::int64_t inFlight;
  };
  const std::int64_t chunk = PipedStreamer(48000, 2).streamer->chunkSamples();
  for (const auto& c :
       {Case{"close", true, 2, 1024 + chunk}, Case{"stop flag", false, 2, 1024 + chunk},
        Case{"close, 3 channels", true, 3, 342 * 3}, Case{"stop flag, 3 channels", false, 3, 342 * 3}}) {
    SCOPED_TRACE(c.name);
    PipedStreamer run(48000, c.channels, 4096);
    // Plain references: clang 14 cannot capture structured bindings in lambdas.
    auto& pipe = run.pipe;
    StopFlag& flag = run.flag;
    auto& streamer = run.streamer;
    ASSERT_EQ(pipe.capacity, 4096);
    const std::vector<float> samples = indexedFrames(0, 9600, c.channels);  // fills the ring
    streamer->pushInterleaved(samples.data(), 9600, c.channels, 48000);
    ASSERT_TRUE(
        waitFor([&] { return streamer->snapshot().countSamples == std::int64_t(samples.size()) - c.inFlight; }));
    ASSERT_EQ(pipe.buffered(), pipe.capacity);

    if (c.viaClose) {
      streamer->close();
    } else {
      flag.stop();
    }
    std::string out;
    ASSERT_TRUE(waitFor([&] {
      out += pipe.readUntil([](const std::string&) { return false; }, 20ms);
      return streamer.use_count() == 1;
    })) << "the writer still holds the streamer";
    ASSERT_TRUE(releaseAfterWriter(streamer));
    out += pipe.readUntil([](const std::string&) { return false; }, 20ms);

    const std::vector<float> written(samples.begin(), samples.begin() + c.inFlight);
    EXPECT_EQ(out, littleEndian(written));
    EXPECT_EQ(flag.isStopped(), !c.viaClose);
  }
}

// A block larger than the room left in the pipe: the pushing thread writes what fits in one
// write, which may end inside a frame; the end of that frame and the rest follow through the
// writer, every byte once and in order.
TEST_F(PcmPipeOutput, ABlockThePipeTakesInPartArrivesWholeAndInOrder) {
  struct Case {
    std::int64_t channels, firstFrames, blockFrames;
  };
  // 4096 bytes hold no whole number of 3- or 6-channel frames; a first block that stays in
  // the pipe makes the kernel fill its last page before it starts new ones.
  for (const auto& c : {Case{2, 100, 1500}, Case{3, 0, 1000}, Case{3, 7, 1000}, Case{6, 5, 700}, Case{1, 3, 5000}}) {
    SCOPED_TRACE(testing::Message() << c.channels << " ch, " << c.firstFrames << " frames first");
    PipedStreamer run(48000, c.channels, 4096);
    auto& pipe = run.pipe;
    auto& streamer = run.streamer;
    std::int64_t pushed = 0;
    for (const std::int64_t frames : {c.firstFrames, c.blockFrames, c.blockFrames}) {
      if (frames == 0) continue;
      const auto block = indexedFrames(pushed, frames, c.channels);
      streamer->pushInterleaved(block.data(), frames, c.channels, 48000);
      pushed += frames;
    }
    const std::size_t total = std::size_t(pushed * c.channels) * 4;
    const std::string out = pipe.readUntil([&](const std::string& got) { return got.size() >= total; });
    EXPECT_EQ(out, littleEndian(indexedFrames(0, pushed, c.channels)));
    EXPECT_FALSE(run.flag.isStopped());
  }
}

TEST_F(PcmPipeOutput, SlowReaderLosesTheOldestAudioInWholeFrames) {
  struct Case {
    std::int64_t rate, channels;
  };
  // 4096 is not a multiple of 3 or 6; 5000 Hz with 3 channels also has a ring of 4096 slots.
  for (const auto& c : {Case{8000, 2}, Case{8000, 3}, Case{8000, 6}, Case{5000, 3}}) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " ch");
    PipedStreamer run(c.rate, c.channels, 4096);
    // Plain references: clang 14 cannot capture structured bindings in lambdas.
    auto& pipe = run.pipe;
    auto& streamer = run.streamer;
    const std::int64_t capacity = streamer->snapshot().capacitySamples;
    const std::int64_t ringFrames = capacity / c.channels;

    // A first block larger than the empty pipe, so that the pushing thread fills it and the
    // writer takes what remains (up to a chunk) and blocks.
    std::int64_t pushed = 0;
    auto pushFrames = [&](std::int64_t frames) {
      const auto block = indexedFrames(pushed, frames, c.channels);
      streamer->pushInterleaved(block.data(), frames, c.channels, double(c.rate));
      pushed += frames;
    };
    pushFrames(2100);
    ASSERT_TRUE(waitFor([&] {
      return pipe.buffered() > 0 && streamer->snapshot().countSamples < 2100 * c.channels - pipe.capacity / 4;
    }));
    for (int i = 0; i < 200; ++i) pushFrames(480);  // returns although nobody reads
    EXPECT_EQ(streamer->snapshot().countSamples, ringFrames * c.channels);

    const std::size_t frameBytes = std::size_t(c.channels) * 4;
    const std::string lastFrame = littleEndian(indexedFrames(pushed - 1, 1, c.channels));
    const std::string out = pipe.readUntil([&](const std::string& got) {
      return got.size() % frameBytes == 0 && got.size() >= frameBytes &&
             got.compare(got.size() - frameBytes, frameBytes, lastFrame) == 0;
    });
    const auto indices = frameIndices(floatsOf(out), c.channels);
    ASSERT_GE(std::int64_t(indices.size()), ringFrames);
    EXPECT_LT(std::int64_t(indices.size()), pushed);
    for (std::size_t i = 1; i < indices.size(); ++i) ASSERT_LT(indices[i - 1], indices[i]) << "at frame " << i;
    // The newest ring's worth arrives complete.
    for (std::int64_t i = 0; i < ringFrames; ++i)
      ASSERT_EQ(indices[indices.size() - std::size_t(ringFrames) + std::size_t(i)], pushed - ringFrames + i);
  }
}

// The ids of this process's writer threads.
std::vector<std::string> writerTasks() {
  std::vector<std::string> tasks;
  DIR* dir = ::opendir("/proc/self/task");
  while (dirent* entry = ::readdir(dir)) {
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "CorvanellePcmWr") tasks.push_back(entry->d_name);
  }
  ::closedir(dir);
  return tasks;
}

// A field of a thread's status file ("State", "voluntary_ctxt_switches"), after its colon.
std::string taskStatus(const std::string& task, const std::string& field) {
  std::ifstream status("/proc/self/task/" + task + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
  return "";
}

TEST_F(PcmPipeOutput, WriterThreadIsNamedAndBlocksStopSignals) {
  ASSERT_TRUE(waitFor([&] { return writerTasks().empty(); })) << "a writer of another test still runs";
  PipedStreamer run(48000, 2);
  ASSERT_TRUE(waitFor([&] { return writerTasks().size() == 1; }));

  // SIGINT (2) and SIGTERM (15) are blocked: stop signals go to the watchers, never here.
  const unsigned long long blocked = std::stoull(taskStatus(writerTasks().front(), "SigBlk"), nullptr, 16);
  EXPECT_TRUE(blocked & (1ull << (SIGINT - 1)));
  EXPECT_TRUE(blocked & (1ull << (SIGTERM - 1)));
}

// A reader that keeps up: each block goes out from the pushing thread itself, so the writer
// thread never wakes, and the host's descriptor stays blocking.
TEST_F(PcmPipeOutput, AReaderThatKeepsUpIsWrittenToByThePushingThread) {
  ASSERT_TRUE(waitFor([&] { return writerTasks().empty(); })) << "a writer of another test still runs";
  PipedStreamer run(48000, 2);
  auto& pipe = run.pipe;
  auto& streamer = run.streamer;
  ASSERT_TRUE(waitFor([&] { return writerTasks().size() == 1; }));
  const std::string writer = writerTasks().front();
  ASSERT_TRUE(waitFor([&] { return taskStatus(writer, "State").find('S') != std::string::npos; }));
  const std::string switchesBefore = taskStatus(writer, "voluntary_ctxt_switches");

  constexpr std::int64_t kBlockFrames = 1024, kBlocks = 200;  // 8 KiB a block, beyond PIPE_BUF
  std::string out;
  for (std::int64_t i = 0; i < kBlocks; ++i) {
    const auto block = indexedFrames(i * kBlockFrames, kBlockFrames, 2);
    streamer->pushInterleaved(block.data(), kBlockFrames, 2, 48000);
    out += pipe.readUntil([&](const std::string& got) { return got.size() >= block.size() * 4; });
  }
  EXPECT_EQ(out, littleEndian(indexedFrames(0, kBlocks * kBlockFrames, 2)));
  EXPECT_EQ(taskStatus(writer, "voluntary_ctxt_switches"), switchesBefore) << "the writer thread woke";
  EXPECT_EQ(::fcntl(pipe.writeFd, F_GETFL) & O_NONBLOCK, 0);
}

// A reader held back for seconds: every push returns while nobody reads (the pushing thread
// makes no call that waits for the reader), and what comes out later is in order, whole
// frames, with the newest audio complete.
TEST_F(PcmPipeOutput, AReaderHeldBackForSecondsNeverHoldsUpThePushingThread) {
  PipedStreamer run(48000, 2);
  auto& pipe = run.pipe;
  auto& streamer = run.streamer;
  constexpr std::int64_t kBlockFrames = 256, kBlocks = 400;  // 2.1 s of audio, paced at 5 ms a block
  std::atomic<std::int64_t> pushed{0};
  std::thread producer([&, s = streamer] {
    for (std::int64_t i = 0; i < kBlocks; ++i) {
      const auto block = indexedFrames(i * kBlockFrames, kBlockFrames, 2);
      s->pushInterleaved(block.data(), kBlockFrames, 2, 48000);
      pushed.store(i + 1);
      std::this_thread::sleep_for(5ms);
    }
  });
  // Generous: a push that waited for the reader would never return before the reader reads.
  const bool allPushed = waitFor([&] { return pushed.load() == kBlocks; }, 30s);
  EXPECT_TRUE(allPushed) << "a push waited for the reader; " << pushed.load() << " blocks pushed";
  EXPECT_GT(pipe.buffered(), 0);
  const std::string lastFrame = littleEndian(indexedFrames(kBlocks * kBlockFrames - 1, 1, 2));
  const std::string out = pipe.readUntil([&](const std::string& got) {
    return got.size() % 8 == 0 && got.size() >= 8 && got.compare(got.size() - 8, 8, lastFrame) == 0;
  });
  producer.join();
  const auto indices = frameIndices(floatsOf(out), 2);
  ASSERT_FALSE(indices.empty());
  EXPECT_EQ(indices.front(), 0) << "the audio that filled the pipe";
  for (std::size_t i = 1; i < indices.size(); ++i) ASSERT_LT(indices[i - 1], indices[i]) << "at frame " << i;
  const std::int64_t ringFrames = streamer->snapshot().capacitySamples / 2;
  ASSERT_GE(std::int64_t(indices.size()), ringFrames);
  for (std::int64_t i = 0; i < ringFrames; ++i)
    ASSERT_EQ(indices[indices.size() - std::size_t(ringFrames) + std::size_t(i)],
              kBlocks * kBlockFrames - ringFrames + i);
}

TEST_F(PcmPipeOutput, AWriterHeldInsideItsTakeNeverHoldsUpThePushingThread) {
  PipedStreamer run(48000, 2, 4096);
  auto& pipe = run.pipe;
  auto& streamer = run.streamer;
  struct Gate {
    std::atomic<bool> inside{false}, release{false};
  } gate;
  PcmPipeStreamerProbe::setTakeHook(
      *streamer,
      [](void* context) {
        auto& held = *static_cast<Gate*>(context);
        held.inside.store(true);
        while (!held.release.load()) std::this_thread::sleep_for(1ms);
      },
      &gate);

  // More than the pipe holds: the rest goes into the ring, and the writer, its pipe read,
  // takes a chunk of it and stops there.
  std::int64_t pushed = 0;
  auto pushFrames = [&](std::int64_t frames) {
    const auto block = indexedFrames(pushed, frames, 2);
    streamer->pushInterleaved(block.data(), frames, 2, 48000);
    pushed += frames;
  };
  pushFrames(2100);
  // The writer may take its chunk before the pipe has been read: what the pushing thread
  // wrote itself is read out in full before anything is pushed again.
  std::string out = pipe.readUntil([&](const std::string&) { return gate.inside.load() && pipe.buffered() == 0; });
  ASSERT_TRUE(gate.inside.load());

  std::atomic<int> blocks{0};
  std::thread producer([&] {
    for (int i = 0; i < 1000; ++i) {
      pushFrames(480);
      blocks.store(i + 1);
    }
  });
  const bool allPushed = waitFor([&] { return blocks.load() == 1000; }, 30s);
  EXPECT_TRUE(allPushed) << "a push waited for the writer; " << blocks.load() << " blocks pushed";
  if (!allPushed) gate.release.store(true);
  producer.join();
  const std::int64_t ringFrames = streamer->snapshot().capacitySamples / 2;
  EXPECT_EQ(streamer->snapshot().countSamples, 2 * ringFrames);
  gate.release.store(true);

  // The chunk the writer held was dropped as the oldest audio meanwhile: it lets it go, and
  // exactly the newest ring's worth follows what was out before.
  const std::size_t before = out.size();
  const std::string lastFrame = littleEndian(indexedFrames(pushed - 1, 1, 2));
  out += pipe.readUntil([&](const std::string& got) {
    return (before + got.size()) % 8 == 0 && got.size() >= 8 && got.compare(got.size() - 8, 8, lastFrame) == 0;
  });
  ASSERT_EQ(before % 8, 0u);
  EXPECT_EQ(out.substr(before), littleEndian(indexedFrames(pushed - ringFrames, ringFrames, 2)));
  const auto indices = frameIndices(floatsOf(out.substr(0, before)), 2);
  for (std::size_t i = 1; i < indices.size(); ++i) ASSERT_EQ(indices[i - 1] + 1, indices[i]) << "at frame " << i;
}

TEST_F(PcmPipeOutput, PushDrainCloseAndStopFromSeveralThreads) {
  struct Case {
    std::chrono::microseconds closeAfter, stopAfter;
  };
  for (const auto& c : {Case{20ms, 40ms}, Case{40ms, 20ms}, Case{30ms, 30ms}, Case{0ms, 0ms}}) {
    SCOPED_TRACE(testing::Message() << "close after " << c.closeAfter.count() << " us");
    constexpr std::int64_t channels = 3;
    PipedStreamer run(48000, channels, 4096);
    // Plain references: clang 14 cannot capture structured bindings in lambdas.
    auto& pipe = run.pipe;
    StopFlag& flag = run.flag;
    auto& streamer = run.streamer;

    std::string out;
    std::thread reader([&] {  // slow: the ring overflows now and then
      char buffer[1000];
      for (;;) {
        const ssize_t got = ::read(pipe.readFd, buffer, sizeof buffer);
        if (got <= 0) return;
        out.append(buffer, std::size_t(got));
        std::this_thread::sleep_for(50us);
      }
    });
    std::thread producer([&, s = streamer] {
      std::int64_t next = 0;
      std::vector<float> planes[channels];
      for (int i = 0; i < 400; ++i) {
        const std::int64_t frames = 64 + (i * 37) % 700;
        const auto block = indexedFrames(next, frames, channels);
        switch (i % 3) {
          case 0: s->pushInterleaved(block.data(), frames, channels, 48000); break;
          case 1: s->pushInterleaved(block.data(), frames, channels, 48000.5); break;  // within 1 Hz: as it is
          default: {
            std::vector<AudioBuffer> buffers;
            for (std::int64_t ch = 0; ch < channels; ++ch) {
              planes[ch].clear();
              for (std::int64_t f = 0; f < frames; ++f) planes[ch].push_back(block[std::size_t(f * channels + ch)]);
              buffers.push_back({1, std::uint32_t(frames * 4), planes[ch].data()});
            }
            std::vector<std::uint64_t> storage(audioBufferListSize(channels) / 8 + 1);
            auto* list = reinterpret_cast<AudioBufferList*>(storage.data());
            list->mNumberBuffers = channels;
            std::memcpy(audioBuffers(*list), buffers.data(), buffers.size() * sizeof(AudioBuffer));
            s->pushAudioBufferList(list, 48000);
          }
        }
        next += frames;
        std::this_thread::sleep_for(100us);
      }
    });
    std::thread closer([&, s = streamer] {
      std::this_thread::sleep_for(c.closeAfter);
      s->close();
      s->close();
    });
    std::thread stopper([&] {
      std::this_thread::sleep_for(c.stopAfter);
      flag.stop();
    });
    producer.join();
    closer.join();
    stopper.join();

    ASSERT_TRUE(releaseAfterWriter(streamer));
    ::close(pipe.writeFd);  // the reader sees the end
    pipe.writeFd = -1;
    reader.join();

    // Whatever got out is whole frames, never going back in time.
    const auto samples = floatsOf(out);
    ASSERT_EQ(out.size() % (channels * 4), 0u);
    for (std::size_t f = 0; f < samples.size(); f += channels) {
      ASSERT_EQ(samples[f + 1], samples[f] + 1) << "at sample " << f;
      ASSERT_EQ(samples[f + 2], samples[f] + 2) << "at sample " << f;
      if (f > 0) {
        ASSERT_LE(samples[f - channels], samples[f]) << "at sample " << f;
      }
    }
  }
}

}  // namespace
