// What the audio service may report or deliver during a capture that no well-behaved one
// would: source rates that are not a number, infinite or negative; cycles of thousands of
// buffers; stop and destroy calls that fail.

#include <gtest/gtest.h>

#include <limits>

#include "capture/capture_input_device.h"
#include "capture/capture_process_tap.h"
#include "capture_harness.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

void tapAt(FakeAudioHardware& a, FakeWorkspace& w) {
  a.addProcessObject(10, 4321, "org.example", true);
  w.apps.push_back({4321, "org.example", "Example", "/opt/example", 0});
}

void tapRate(FakeAudioHardware& a, double rate) {
  AudioStreamBasicDescription f{};
  f.mSampleRate = rate;
  f.mChannelsPerFrame = 2;
  a.setBytes(100, kAudioTapPropertyFormat, &f, sizeof f);
}

int tapMode(Platform& p) { return runCaptureProcessTap(p, {.pid = 4321, .channels = 1}); }
int deviceMode(Platform& p) { return runCaptureInputDevice(p, "mic", 48000, 1); }

// A rate that is not a positive finite number is taken as 48000: at a 48000 Hz output the
// samples pass through unchanged, in both modes.
TEST(UnusableSourceRates, AreTakenAs48000) {
  const std::vector<float> input{1, 2, 3, 4};
  for (const double rate : {kNaN, kInfinity, -kInfinity, -48000.0, 0.0, -0.0}) {
    SCOPED_TRACE(rate);
    const CaptureRun device = runCapture({.script =
                                              [&](FakeAudioHardware& a, FakeWorkspace&) {
                                                a.addInputDevice(40, "mic", "Mic", {1}, rate);
                                                deliverOnStart(a, {input}, 1);
                                              },
                                          .mode = deviceMode,
                                          .stopAfterBytes = input.size() * sizeof(float)});
    EXPECT_EQ(device.child.exitStatus, 0);
    EXPECT_EQ(device.child.out, floatBytes(input));

    const CaptureRun tap = runCapture({.script =
                                           [&](FakeAudioHardware& a, FakeWorkspace& w) {
                                             tapAt(a, w);
                                             tapRate(a, rate);
                                             deliverOnStart(a, {input}, 1);
                                           },
                                       .mode = tapMode,
                                       .stopAfterBytes = input.size() * sizeof(float)});
    EXPECT_EQ(tap.child.exitStatus, 0);
    EXPECT_EQ(tap.child.out, floatBytes(input));
  }
}

// One I/O cycle of `count` one-channel buffers of two frames; buffer i holds i and i + 0.5,
// and only the last one has data when `onlyLastHasData`.
void deliverManyBuffers(FakeAudioHardware& a, std::uint32_t count, bool onlyLastHasData) {
  a.onStart = [&a, count, onlyLastHasData](AudioObjectID device) {
    std::vector<std::vector<float>> samples(count);
    std::vector<std::uint8_t> storage(audioBufferListSize(count));
    auto* list = reinterpret_cast<AudioBufferList*>(storage.data());
    list->mNumberBuffers = count;
    for (std::uint32_t i = 0; i < count; ++i) {
      samples[i] = {float(i), float(i) + 0.5f};
      const bool hasData = !onlyLastHasData || i + 1 == count;
      audioBuffers(*list)[i] = {1, hasData ? 8u : 4096u, hasData ? samples[i].data() : nullptr};
    }
    a.deliverInput(device, list);
  };
}

TEST(ManyBuffersPerCycle, AreJoinedIntoOneInterleavedBlock) {
  const struct {
    const char* what;
    std::uint32_t buffers;
    bool onlyLastHasData;
    std::vector<float> expected;  // two output channels
  } cases[] = {
      {"three thousand channels keep the first two", 3000, false, {0, 1, 0.5f, 1.5f}},
      {"four thousand buffers without data leave one mono buffer", 4097, true, {4096, 4096, 4096.5f, 4096.5f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CaptureRun run = runCapture({.script =
                                           [&](FakeAudioHardware& a, FakeWorkspace&) {
                                             a.addInputDevice(40, "mic", "Mic", {2}, 48000);
                                             deliverManyBuffers(a, c.buffers, c.onlyLastHasData);
                                           },
                                       .mode = [](Platform& p) { return runCaptureInputDevice(p, "mic", 48000, 2); },
                                       .stopAfterBytes = c.expected.size() * sizeof(float)});
    EXPECT_EQ(run.child.exitStatus, 0);
    EXPECT_EQ(run.child.out, floatBytes(c.expected));
  }
}

// The stops and destroys of an orderly run, by operation name.
std::vector<std::string> tearDownOperations(const CaptureRun& run) {
  std::vector<std::string> ops;
  for (const auto& call : run.lifecycle) {
    const std::string op = call.substr(0, call.find(' '));
    if (op == "deviceStop" || op.rfind("destroy", 0) == 0) ops.push_back(op);
  }
  return ops;
}

// The statuses of stop and destroy calls are ignored: each may fail, and the rest of the
// tear-down still happens, in order, and the capture still ends with 0.
TEST(FailingTearDown, EveryStopAndDestroyMayFail) {
  const struct {
    const char* mode;
    CaptureScenario scenario;
    std::vector<std::string> operations;  // every stop and destroy of the mode, in order
  } modes[] = {
      {"process tap",
       {.script = tapAt, .mode = tapMode},
       {"deviceStop", "destroyIOProcID", "destroyAggregateDevice", "destroyProcessTap"}},
      {"input device",
       {.script = [](FakeAudioHardware& a, FakeWorkspace&) { a.addInputDevice(40, "mic", "Mic", {1}); },
        .mode = deviceMode},
       {"deviceStop", "destroyIOProcID"}},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.mode);
    const CaptureRun orderly = runCapture(m.scenario);
    ASSERT_EQ(orderly.child.exitStatus, 0);
    // A new stop or destroy needs its row here.
    ASSERT_EQ(tearDownOperations(orderly), m.operations);
    for (const auto& op : m.operations) {
      SCOPED_TRACE(op);
      CaptureScenario failing = m.scenario;
      failing.script = [&](FakeAudioHardware& a, FakeWorkspace& w) {
        m.scenario.script(a, w);
        a.failOperation(op, -50);
      };
      const CaptureRun run = runCapture(failing);
      EXPECT_EQ(run.child.exitStatus, 0);
      EXPECT_EQ(run.statusLines, orderly.statusLines);
      EXPECT_EQ(run.lifecycle, orderly.lifecycle);
    }
  }
}

}  // namespace
