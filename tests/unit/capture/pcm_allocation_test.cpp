// The audio thread must not allocate: once the streamer has seen a block of a given
// size, pushing blocks of that size again allocates nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "capture/pcm_pipe_streamer.h"
#include "pcm_test_support.h"

// ThreadSanitizer's runtime defines operator new itself, so it cannot be counted there.
#if defined(__SANITIZE_THREAD__)
#define CAT_NO_ALLOCATION_COUNT 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CAT_NO_ALLOCATION_COUNT 1
#endif
#endif

namespace {

// Counts operator new calls made on a thread while its flag is set.
thread_local bool countingAllocations = false;
std::atomic<long> allocations{0};

long allocationsDuring(const std::function<void()>& body) {
  const long before = allocations.load();
  countingAllocations = true;
  body();
  countingAllocations = false;
  return allocations.load() - before;
}

}  // namespace

#ifndef CAT_NO_ALLOCATION_COUNT
// Out of line like the deletes: GCC at -O3 would otherwise see malloc'd memory reach
// operator delete and warn of a mismatch (-Wmismatched-new-delete).
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (countingAllocations) allocations.fetch_add(1);
  for (;;) {
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}
[[gnu::noinline]] void operator delete(void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#endif

namespace {

using namespace std::chrono_literals;

// One buffer list of mono planes with room for its entries.
struct PlanarList {
  PlanarList(std::size_t channels, std::size_t frames)
      : planes(channels, std::vector<float>(frames, 0.25f)), storage(audioBufferListSize(channels) / 8 + 1) {
    list()->mNumberBuffers = std::uint32_t(channels);
    for (std::size_t i = 0; i < channels; ++i)
      audioBuffers(*list())[i] = {1, std::uint32_t(frames * 4), planes[i].data()};
  }
  AudioBufferList* list() { return reinterpret_cast<AudioBufferList*>(storage.data()); }
  std::vector<std::vector<float>> planes;
  std::vector<std::uint64_t> storage;
};

TEST(PcmAllocation, ASteadyStreamAllocatesNothingOnTheProducerThread) {
#ifdef CAT_NO_ALLOCATION_COUNT
  GTEST_SKIP() << "allocations are not counted under ThreadSanitizer";
#endif
  const std::vector<float> stereo(2 * 512, 0.5f), mono(512, 0.5f), wide(32 * 1920, 0.5f), cd(2 * 441, 0.5f);
  std::vector<float> interleavedBuffer = stereo;
  PlanarList planar(2, 512);
  std::vector<std::uint64_t> singleStorage(audioBufferListSize(1) / 8 + 1);
  auto* single = reinterpret_cast<AudioBufferList*>(singleStorage.data());
  single->mNumberBuffers = 1;
  audioBuffers(*single)[0] = {2, std::uint32_t(interleavedBuffer.size() * 4), interleavedBuffer.data()};

  struct Case {
    const char* name;
    std::int64_t rate, channels;
    std::function<void(PcmPipeStreamer&)> push;
    bool firstBlockAllocates;  // its scratch grows once
  };
  const std::vector<Case> cases = {
      {"stereo pass-through", 48000, 2, [&](PcmPipeStreamer& s) { s.pushInterleaved(stereo.data(), 512, 2, 48000); },
       false},
      {"mono into stereo", 48000, 2, [&](PcmPipeStreamer& s) { s.pushInterleaved(mono.data(), 512, 1, 48000); }, true},
      {"44100 into 48000", 48000, 2, [&](PcmPipeStreamer& s) { s.pushInterleaved(cd.data(), 441, 2, 44100); }, true},
      {"192000 into 48000, 32 channels", 48000, 32,
       [&](PcmPipeStreamer& s) { s.pushInterleaved(wide.data(), 1920, 32, 192000); }, true},
      {"one buffer per channel", 48000, 2, [&](PcmPipeStreamer& s) { s.pushAudioBufferList(planar.list(), 48000); },
       true},
      {"one buffer per channel, resampled", 48000, 2,
       [&](PcmPipeStreamer& s) { s.pushAudioBufferList(planar.list(), 44100); }, true},
      {"one interleaved buffer", 48000, 2, [&](PcmPipeStreamer& s) { s.pushAudioBufferList(single, 48000); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    auto streamer = PcmPipeStreamer::create(c.rate, c.channels, devNull, newStopFlag());

    const long first = allocationsDuring([&] { c.push(*streamer); });
    EXPECT_EQ(first > 0, c.firstBlockAllocates) << first << " allocations";
    EXPECT_EQ(allocationsDuring([&] {
                for (int i = 0; i < 200; ++i) c.push(*streamer);
              }),
              0);

    // Once the writer has let go, dropping the last reference here orders its last write
    // before the close.
    streamer->close();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (streamer.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(streamer.use_count(), 1);
    streamer.reset();
    ::close(devNull);
  }
}

TEST(PcmAllocation, OnlyALargerBlockThanEverGrowsTheScratch) {
#ifdef CAT_NO_ALLOCATION_COUNT
  GTEST_SKIP() << "allocations are not counted under ThreadSanitizer";
#endif
  StopFlag& flag = newStopFlag();
  flag.stop();  // the writer ends at once
  auto streamer = PcmPipeStreamer::create(48000, 2, -1, flag);
  const std::vector<float> block(4096, 0.5f);
  auto pushMono = [&](std::int64_t frames) {
    return allocationsDuring([&] { streamer->pushInterleaved(block.data(), frames, 1, 48000); });
  };
  EXPECT_GT(pushMono(1024), 0);
  EXPECT_EQ(pushMono(512), 0);
  EXPECT_EQ(pushMono(1024), 0);
  EXPECT_GT(pushMono(4096), 0);
  EXPECT_EQ(pushMono(2000), 0);
}

}  // namespace
