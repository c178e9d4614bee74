// --capture-device: the virtual microphone, fed with a tone through its sink side.

#include "e2e_support.h"

namespace {

// One run of the parameterised test. The text in what becomes the last part of the test's name, so
// it may hold only letters, digits and underscores and must be unique in the list.
struct DeviceCase {
  const char* what;
  std::vector<std::string> args;
};

class CaptureDevice : public GraphTest, public testing::WithParamInterface<DeviceCase> {};

TEST_P(CaptureDevice, CarriesTheMicrophonesTone) {
  // The feed lives to the end of the test, because the reference and the capture below both have
  // to hear it.
  auto feed = startPlayer(tone(1000).mono().into("test-mic-feed"));
  ASSERT_TRUE(feed);
  // Measured at the microphone itself, so the expected level is what the graph delivers and not a
  // computed one.
  const auto reference = recordNode("test-mic", 1, 1.0).channel(0, 0.2);

  CaptureRequest request;
  request.args = {"--capture-device"};
  request.args.insert(request.args.end(), GetParam().args.begin(), GetParam().args.end());
  const auto capture = runCapture(request);
  ASSERT_TRUE(capture.stopped) << capture.child.err;
  EXPECT_EQ(capture.child.exitStatus, 0);
  // Compares the whole of stderr, so one extra line of output fails the test.
  EXPECT_EQ(capture.child.err, statusLine("capturing", "Live macOS input device capture started", 0));
  // The microphone is mono: both output channels carry it.
  for (int channel = 0; channel < 2; ++channel)
    expectTone(capturedChannel(capture, 2, channel, 48000), 48000, 1000, rmsDb(reference),
               "channel " + std::to_string(channel));
}

INSTANTIATE_TEST_SUITE_P(Names, CaptureDevice,
                         testing::Values(DeviceCase{"no_device_id", {}},
                                         DeviceCase{"default", {"--device-id", "default"}},
                                         DeviceCase{"uid", {"--device-id", "test-mic"}},
                                         DeviceCase{"name_in_other_case", {"--device-id", "TEST microphone"}}),
                         [](const testing::TestParamInfo<DeviceCase>& info) { return std::string(info.param.what); });

// Runs once, outside the parameter list: GetParam has no value here.
TEST_F(CaptureDevice, AnUnknownNameIsAnError) {
  ChildOptions options;
  // With stdin held open, the exit comes from the error and not from end of file, which also stops
  // a capture.
  options.stdinMode = ChildStdin::openPipe;
  const auto r = runProgram({"--capture-device", "--device-id", "No Such Mic"}, options);
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, statusLine("error", "Audio input device not found: No Such Mic", 0));
  EXPECT_EQ(nlohmann::json::parse(r.err)["pid"], 0);
}

}  // namespace
