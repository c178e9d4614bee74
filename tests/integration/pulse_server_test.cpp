// The PulseAudio audio service against a private server of its own (scripts/pulse-start.sh):
// captures started and stopped at random moments while streams come and go every few
// milliseconds, each of which the running tap's router moves. Run under the sanitizers, it
// catches a route that outlives its capture; after it, the server is as it was.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>

#include "platform/pulse/pulse_backend.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_library.h"
#include "server_test_support.h"

namespace {

using namespace std::chrono_literals;

// What a command printed on standard output.
std::string outputOf(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer{};
    while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    ::pclose(pipe);
  }
  return out;
}

class PulseServerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder = std::filesystem::temp_directory_path() / ("cat-pa-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    envFile = (folder / "pulse.env").string();
    if (runToEnd({"bash", (kRepository / "scripts/pulse-start.sh").string(), envFile}) != 0) return;
    loadEnvFile(envFile);
    if (!openPulseLibrary()) return;
    server = PaConnection::connect(2000ms);
    if (server) {
      backend = new PaBackend(*server, nullptr);
      audio = &backend->hardware();
    }
  }

  static void TearDownTestSuite() {
    delete backend;
    backend = nullptr;
    delete server;
    audio = nullptr;
    server = nullptr;
    if (std::filesystem::exists(envFile)) runToEnd({"bash", (kRepository / "scripts/pulse-stop.sh").string(), envFile});
    std::filesystem::remove_all(folder);
  }

  void SetUp() override {
    if (!audio) GTEST_SKIP() << "no private PulseAudio server could be started";
  }

  static inline std::filesystem::path folder;
  static inline std::string envFile;
  static inline PaConnection* server = nullptr;
  static inline PaBackend* backend = nullptr;
  static inline AudioHardware* audio = nullptr;
};

TEST_F(PulseServerTest, CapturesStoppedAtRandomWhileStreamsComeAndGoLeaveTheServerAsItWas) {
  const std::string modulesBefore = outputOf("pactl list short modules | cut -f2 | sort");
  // A player that opens a stream and closes it again every 15 ms, in a group of its own.
  const pid_t churn = spawn({"bash", "-c",
                             "while :; do pacat --raw --format=float32le --rate=48000 --channels=2 /dev/zero & "
                             "p=$!; sleep 0.015; kill $p; wait $p; done"},
                            true);
  ASSERT_GT(churn, 0);

  std::mt19937 random(20270103);
  std::uniform_int_distribution<int> runMs(0, 60);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    // Both routes: unmuted through a return sink and its loopbacks, muted straight into the tap.
    const bool muted = round % 2 == 1;
    TapDescription tapDescription{TapKind::stereoGlobalTapButExcludeProcesses,
                                  {},
                                  "CorvanellePRO Tap",
                                  true,
                                  muted ? kCATapMutedWhenTapped : kCATapUnmuted,
                                  "6B1D0D5E-1111-4222-8333-4444555566" + std::to_string(10 + round)};
    AudioObjectID tap = 0;
    ASSERT_EQ(audio->createProcessTap(tapDescription, &tap), 0);
    const AggregateDeviceDescription aggregateDescription{
        "CorvanellePRO-Tap-Stress",   "com.corvanelle.pro.tap.stress-" + std::to_string(round), true, false, true,
        {{tapDescription.uuid, true}}};
    AudioObjectID device = 0;
    ASSERT_EQ(audio->createAggregateDevice(aggregateDescription, &device), 0);
    AudioDeviceIOProcID proc = 0;
    ASSERT_EQ(audio->createIOProcIDWithBlock(&proc, device,
                                             [](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                                AudioBufferList*, const AudioTimeStamp*) {}),
              0);
    ASSERT_EQ(audio->deviceStart(device, proc), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(runMs(random)));
    EXPECT_EQ(audio->deviceStop(device, proc), 0);
    EXPECT_EQ(audio->destroyIOProcID(device, proc), 0);
    EXPECT_EQ(audio->destroyAggregateDevice(device), 0);
    EXPECT_EQ(audio->destroyProcessTap(tap), 0);
  }
  kill(-churn, SIGTERM);
  waitpid(churn, nullptr, 0);

  // No route of ours is left, and what still plays plays on the default sink.
  EXPECT_TRUE(eventually([&] { return outputOf("pactl list short modules | cut -f2 | sort") == modulesBefore; }))
      << outputOf("pactl list short modules");
  const std::string speakers = outputOf("pactl list short sinks | awk '$2 == \"test-speakers\" { print $1 }'");
  std::istringstream inputs(outputOf("pactl list short sink-inputs | cut -f2"));
  for (std::string sink; std::getline(inputs, sink);) EXPECT_EQ(sink + "\n", speakers);
}

}  // namespace
