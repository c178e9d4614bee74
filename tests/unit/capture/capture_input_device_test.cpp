/*
 * Exercises the input device capture from device lookup to the bytes on standard output, each case
 * in a child process of its own over fake audio hardware. A script sets up the devices, deviceMode
 * makes the call, and runCapture closes standard input once the capturing status and, for the
 * audio tests, the expected number of bytes have arrived. The tests then compare exit status,
 * status lines, lifecycle calls and samples.
 */
#include "capture/capture_input_device.h"

#include <gtest/gtest.h>

#include "capture_harness.h"

namespace {

const std::string kCapturing =
    "{\"type\":\"status\",\"status\":\"capturing\",\"message\":\"Live macOS input device capture started\",\"pid\":0}";

std::function<int(Platform&)> deviceMode(std::string id, std::int64_t rate = 48000, std::int64_t channels = 2) {
  return [=](Platform& p) { return runCaptureInputDevice(p, id, rate, channels); };
}

// The default is the second device, 41, so a lookup that just took the first one, 40, would show.
void twoMicrophones(FakeAudioHardware& a, FakeWorkspace&) {
  a.addInputDevice(40, "usb-mic", "USB Mic", {1}, 48000);
  a.addInputDevice(41, "desk-mic", "Desk Mic", {2}, 44100);
  a.setUInt32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, 41);
}

TEST(InputDeviceCapture, FindsTheDeviceAndTearsDownInOrder) {
  struct Case {
    std::string query;
    AudioObjectID device;
  };
  // An empty query and "default" both give the default device; the others match the UID, then the
  // name with its case ignored.
  for (const auto& c : std::vector<Case>{{"", 41}, {"default", 41}, {"usb-mic", 40}, {"usb mic", 40}}) {
    SCOPED_TRACE(c.query);
    const CaptureRun run = runCapture({.script = twoMicrophones, .mode = deviceMode(c.query)});
    const std::string d = std::to_string(c.device);
    EXPECT_EQ(run.child.exitStatus, 0);
    EXPECT_EQ(run.statusLines, std::vector<std::string>{kCapturing});
    EXPECT_EQ(run.lifecycle, (std::vector<std::string>{"createIOProcIDWithBlock " + d, "deviceStart " + d + " 1",
                                                       "deviceStop " + d + " 1", "destroyIOProcID " + d + " 1"}));
  }
}

TEST(InputDeviceCapture, UnknownDeviceIsReportedWithTheQueryAsGiven) {
  struct Case {
    std::function<void(FakeAudioHardware&, FakeWorkspace&)> script;
    std::string query;
  };
  // The trailing space in "usb-mic " must keep it from matching, so the query is not trimmed; the
  // last two cases have no default device to fall back on.
  for (const auto& c : std::vector<Case>{{twoMicrophones, "Studio \"B\""},
                                         {twoMicrophones, "usb-mic "},
                                         {[](FakeAudioHardware&, FakeWorkspace&) {}, ""},
                                         {[](FakeAudioHardware&, FakeWorkspace&) {}, "default"}}) {
    // No stop is arranged, so the mode must return by itself, here with status 2.
    const CaptureRun run = runCapture({.script = c.script, .mode = deviceMode(c.query), .stopAfterStatus = ""});
    EXPECT_EQ(run.child.exitStatus, 2);
    std::string escaped = c.query == "Studio \"B\"" ? "Studio \\\"B\\\"" : c.query;
    EXPECT_EQ(run.statusLines,
              std::vector<std::string>{"{\"type\":\"status\",\"status\":\"error\",\"message\":\"Audio input device not "
                                       "found: " +
                                       escaped + "\",\"pid\":0}"});
    EXPECT_TRUE(run.lifecycle.empty());
  }
}

TEST(InputDeviceCapture, DeviceRateDecidesResampling) {
  struct Case {
    const char* name;
    std::function<void(FakeAudioHardware&)> rate;
    std::int64_t target;
    std::vector<float> input, expected;
  };
  // The rates compared are the device's and the target's: 44100.5 against 44100 differs by 0.5 Hz
  // and is left alone, while 96000 to 48000 reduces five frames to the positions 0, 2 and 4, thus
  // three frames or 12 bytes.
  const std::vector<Case> cases = {
      {"no nominal rate means 48000",
       [](FakeAudioHardware& a) { a.removeProperty(40, kAudioDevicePropertyNominalSampleRate); },
       48000,
       {1, 2, 3},
       {1, 2, 3}},
      {"within 1 Hz passes through",
       [](FakeAudioHardware& a) { a.setFloat64(40, kAudioDevicePropertyNominalSampleRate, 44100.5); },
       44100,
       {1, 2, 3},
       {1, 2, 3}},
      {"twice the rate keeps every other position",
       [](FakeAudioHardware& a) { a.setFloat64(40, kAudioDevicePropertyNominalSampleRate, 96000); },
       48000,
       {1, 2, 3, 4, 5},
       {1, 3, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CaptureRun run = runCapture({.script =
                                           [&](FakeAudioHardware& a, FakeWorkspace&) {
                                             a.addInputDevice(40, "mic", "Mic", {1}, 48000);
                                             // Comes after addInputDevice, which is given 48000,
                                             // so that the case's rate, or its absence, is what
                                             // the mode finds.
                                             c.rate(a);
                                             deliverOnStart(a, {c.input}, 1);
                                           },
                                       .mode = deviceMode("mic", c.target, 1),
                                       .stopAfterBytes = c.expected.size() * sizeof(float)});
    EXPECT_EQ(run.child.exitStatus, 0);
    // A converted block's frames are filtered values; a block passed through is as it came.
    if (c.input.size() == c.expected.size())
      EXPECT_EQ(run.child.out, floatBytes(c.expected));
    else
      EXPECT_EQ(run.child.out.size(), c.expected.size() * sizeof(float));
  }
}

// One buffer per channel gives the same stream as one interleaved buffer.
TEST(InputDeviceCapture, NonInterleavedBuffersAreInterleaved) {
  const CaptureRun run = runCapture({.script =
                                         [](FakeAudioHardware& a, FakeWorkspace&) {
                                           a.addInputDevice(40, "mic", "Mic", {2}, 48000);
                                           a.onStart = [&a](AudioObjectID device) {
                                             std::vector<float> left{1, 2, 3}, right{-1, -2, -3};
                                             // AudioBufferList declares room for one buffer, so a
                                             // list of two needs storage sized for the extra
                                             // entry.
                                             std::vector<std::uint8_t> storage(audioBufferListSize(2));
                                             auto* list = reinterpret_cast<AudioBufferList*>(storage.data());
                                             list->mNumberBuffers = 2;
                                             // Each buffer holds one channel of three 4-byte
                                             // floats, hence 12 bytes; both together make the 24
                                             // bytes awaited before the stop.
                                             audioBuffers(*list)[0] = {1, 12, left.data()};
                                             audioBuffers(*list)[1] = {1, 12, right.data()};
                                             a.deliverInput(device, list);
                                           };
                                         },
                                     .mode = deviceMode("mic"),
                                     .stopAfterBytes = 24});
  EXPECT_EQ(run.child.exitStatus, 0);
  EXPECT_EQ(run.child.out, floatBytes({1, -1, 2, -2, 3, -3}));
}

}  // namespace
