// Where no PipeWire server answers, the system platform is one without an audio service,
// and finding that out neither hangs nor prints anything.

#include <gtest/gtest.h>

#include "platform/pipewire/pipewire_connection.h"
#include "platform/pipewire/pipewire_platform.h"
#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;

// The lookup runs in a child process, so a hang shows as a timeout and printed text lands in out
// or err. The child writes a word to the side channel for each wrong finding; a crash would leave
// that empty too, hence the check of the exit status.
TEST(PipewireWithoutServer, ThePlatformOffersNoTapsAndNoObjects) {
  ChildOptions options;
  options.env = noSoundServerEnv();
  options.timeout = 5000ms;
  const ChildResult child = runInChild(
      [](int side) {
        if (PwConnection::connect(std::chrono::milliseconds(500), false) != nullptr) writeSide(side, "connected;");
        SoundServerProbe probe;
        const ProbedBackend backend = probePipewireBackend(false, probe);
        if (probe.pipewireAnswers) writeSide(side, "answered;");
        // A platform is made even though nothing answered, and the calls below must come back from
        // it with an error.
        Platform& platform = *backend.make();
        if (platform.offersProcessTaps) writeSide(side, "taps;");
        std::uint32_t size = 0;
        // 0 means success, so a device list that can even be sized is a wrong finding.
        if (platform.audio.getPropertyDataSize(kAudioObjectSystemObject, globalAddress(kAudioHardwarePropertyDevices),
                                               &size) == 0)
          writeSide(side, "devices;");
        AudioObjectID tap = 0;
        if (platform.audio.createProcessTap(TapDescription{}, &tap) == 0) writeSide(side, "tap;");
        return 0;
      },
      options);
  EXPECT_FALSE(child.timedOut);
  EXPECT_EQ(child.exitStatus, 0);
  EXPECT_EQ(child.side, "");
  EXPECT_EQ(child.out, "");
  EXPECT_EQ(child.err, "") << "the library's own messages stay quiet";
}

}  // namespace
