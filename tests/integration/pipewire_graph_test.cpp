// The PipeWire audio service against a private graph of its own (scripts/pipewire-start.sh)
// with real players: what the listing, the process objects and the captures read through
// the boundary, and that a capture leaves the graph as it found it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/pipewire/pipewire_backend.h"
#include "platform/pipewire/pipewire_connection.h"
#include "server_test_support.h"

namespace {

using namespace std::chrono_literals;

// What an I/O block saw.
struct Heard {
  // Taken by the block on the service's thread and by the readers below, because frames and the
  // sums change while the test polls them.
  std::mutex lock;
  std::uint64_t frames = 0;
  // Frames up to this count still advance frames but stay out of the RMS. Set it before the
  // procedure starts, since the block reads it from another thread.
  std::uint64_t skipFrames = 0;  // start-up, while routes are made
  double sumSquares = 0;
  std::uint64_t measured = 0;
  std::uint32_t badLists = 0;
  std::thread::id thread;

  // The returned block keeps a pointer to this Heard, so the object has to stay where it is until
  // the procedure is destroyed. It must be given the channel count the test expects, as that is
  // both the check on the list and the stride through the samples.
  AudioDeviceIOBlock block(std::uint32_t channels) {
    return [this, channels](const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*, AudioBufferList*,
                            const AudioTimeStamp*) {
      std::lock_guard guard(lock);
      thread = std::this_thread::get_id();
      // A null list, a split into several buffers or a wrong channel count is counted rather than
      // asserted. Such a cycle adds no frames, so a test that waits on framesSoFar would time out
      // instead of measuring wrong data.
      if (!in || in->mNumberBuffers != 1 || in->mBuffers[0].mNumberChannels != channels) {
        ++badLists;
        return;
      }
      const auto* samples = static_cast<const float*>(in->mBuffers[0].mData);
      // This counts samples, not frames: a stereo buffer of 4096 bytes holds 1024 floats, which
      // the loop below walks in steps of 2 as 512 frames.
      const std::uint32_t count = in->mBuffers[0].mDataByteSize / sizeof(float);
      // Only the first channel of each interleaved frame is measured. The frame counter sits in
      // the loop header so that it also advances when a start-up frame is skipped by continue.
      for (std::uint32_t i = 0; i < count; i += channels, ++frames) {
        if (frames < skipFrames) continue;
        sumSquares += double(samples[i]) * samples[i];
        ++measured;
      }
    };
  }
  std::uint64_t framesSoFar() {
    std::lock_guard guard(lock);
    return frames;
  }
  double rms() {
    std::lock_guard guard(lock);
    // With nothing measured yet the result is 0 instead of a division by zero, and 0 fails the
    // level checks.
    return measured ? std::sqrt(sumSquares / double(measured)) : 0;
  }
};

// One graph, one connection and three players serve a whole suite. The state is static and is
// shared with PipewireTapTest, which derives from this class and runs the suite set-up again for
// itself, so the tear-down has to put everything back to its empty state.
class PipewireConnectionTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps test runs going on at the same time out of each other's
    // folder.
    folder = std::filesystem::temp_directory_path() / ("cat-pw-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    envFile = (folder / "graph.env").string();
    // An early return here or below leaves audio null, which SetUp turns into a skip of each test
    // rather than a failure.
    if (runToEnd({"bash", (kRepository / "scripts/pipewire-start.sh").string(), envFile}) != 0) return;
    loadEnvFile(envFile);
    const char* graphDir = std::getenv("CAT_GRAPH_DIR");
    if (!graphDir) return;
    std::ifstream pids(std::string(graphDir) + "/pids");
    // The file holds pairs of a process id and a name. The name is read only to move past it; a
    // missing file leaves the list empty.
    for (pid_t pid; pids >> pid;) {
      std::string name;
      pids >> name;
      daemons.push_back(pid);
    }

    const std::string stereo = (folder / "stereo.wav").string(), mono = (folder / "mono.wav").string();
    // Sine tones with peaks of 0.5 and 0.25, from which the tests derive the RMS they expect. They
    // last 120 seconds so that the players are still running when the later tests need them.
    runToEnd({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", stereo, "synth", "120", "sine", "440", "vol", "0.5"});
    runToEnd({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", mono, "synth", "120", "sine", "1000", "vol", "0.25"});
    // The same file is played through two client protocols, native and PulseAudio, while the third
    // player feeds the mono tone to the test microphone.
    player = spawn({"pw-play", stereo});
    pulsePlayer = spawn({"paplay", stereo});
    micFeeder = spawn({"pw-play", "--target", "test-mic-feed", mono});

    graph = PwConnection::connect(2000ms, true);
    if (graph) {
      backend = new PwBackend(*graph);
      // Borrowed from the backend, so it is valid only as long as the backend is.
      audio = &backend->hardware();
    }
  }

  static void TearDownTestSuite() {
    // The backend was built on a reference to the connection and therefore goes first. After an
    // early return from the set-up both pointers are null, and deleting null does nothing.
    delete backend;
    backend = nullptr;
    delete graph;
    audio = nullptr;
    graph = nullptr;
    for (pid_t pid : {player, pulsePlayer, micFeeder}) end(pid);
    player = pulsePlayer = micFeeder = -1;
    daemons.clear();
    // The stop script reads the same env file, so it has to run before the folder holding that
    // file is removed.
    if (std::filesystem::exists(envFile))
      runToEnd({"bash", (kRepository / "scripts/pipewire-stop.sh").string(), envFile});
    std::filesystem::remove_all(folder);
  }

  void SetUp() override {
    if (!audio) GTEST_SKIP() << "no private PipeWire graph could be started";
  }

  // The process object of a pid, once its stream runs.
  static AudioObjectID processObjectOf(pid_t pid) {
    // Stays 0 if the polling gives up, so callers compare the result with 0. An object with the
    // right pid but no running output does not count yet.
    AudioObjectID found = 0;
    eventually([&] {
      for (AudioObjectID id : idList(*audio, kAudioHardwarePropertyProcessObjectList))
        if (scalar<std::int32_t>(*audio, id, kAudioProcessPropertyPID) == pid &&
            scalar<std::uint32_t>(*audio, id, kAudioProcessPropertyIsRunningOutput) == 1u)
          found = id;
      return found != 0;
    });
    return found;
  }

  // Returns 0 when no device has the uid; the tests also use that to show that a device is absent.
  static AudioObjectID deviceWithUid(const std::string& uid) {
    for (AudioObjectID id : idList(*audio, kAudioHardwarePropertyDevices))
      if (text(*audio, id, kAudioDevicePropertyDeviceUID) == uid) return id;
    return 0;
  }

  // Output-stream nodes of pid and the nodes they feed, as the graph has them now.
  static std::vector<std::string> peersOfStreamsOf(pid_t pid) {
    // Held for the whole walk, because the mirror belongs to the live connection. The names are
    // copied into strings, so the result can be used after the lock is released.
    PwConnection::Lock lock(*graph);
    const PwMirror& m = graph->mirror();
    std::vector<std::string> peers;
    for (const auto& [id, link] : m.links) {
      const auto from = m.nodes.find(link.outputNode), to = m.nodes.find(link.inputNode);
      // A link can name a node the mirror does not hold; it is passed over instead of
      // dereferencing the end iterator.
      if (from == m.nodes.end() || to == m.nodes.end() || !isOutputStream(from->second)) continue;
      if (nodeProcess(m, from->second) == pid) peers.emplace_back(propText(to->second.props, "node.name"));
    }
    // A stereo stream has a link per channel, so the same peer turns up more than once. Sorting
    // puts equal names side by side, which unique needs, and gives the fixed order the expected
    // vectors are written in: "com.corvanelle…" before "test-speakers".
    std::sort(peers.begin(), peers.end());
    peers.erase(std::unique(peers.begin(), peers.end()), peers.end());
    return peers;
  }

  static inline std::filesystem::path folder;
  static inline std::string envFile;
  static inline std::vector<pid_t> daemons;
  static inline pid_t player = -1, pulsePlayer = -1, micFeeder = -1;
  static inline PwConnection* graph = nullptr;
  static inline PwBackend* backend = nullptr;
  static inline AudioHardware* audio = nullptr;
};

TEST_F(PipewireConnectionTest, DevicesAnswerTheListingsReads) {
  const AudioObjectID mic = deviceWithUid("test-mic"), speakers = deviceWithUid("test-speakers");
  ASSERT_NE(mic, 0u);
  ASSERT_NE(speakers, 0u);
  EXPECT_EQ(text(*audio, mic, kAudioObjectPropertyName), "Test Microphone");
  EXPECT_EQ(text(*audio, speakers, kAudioObjectPropertyName), "Test Speakers");
  EXPECT_EQ(scalar<AudioObjectID>(*audio, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice), mic);
  EXPECT_EQ(scalar<double>(*audio, mic, kAudioDevicePropertyNominalSampleRate), 48000.0);

  const AudioObjectPropertyAddress inputStreams{kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput,
                                                kAudioObjectPropertyElementMain};
  // The speakers also answer with one buffer, but with 0 channels, so a sink is told from a source
  // by the channel count and not by the size of the list.
  for (const auto& [device, channels] : {std::pair{mic, 1u}, std::pair{speakers, 0u}}) {
    std::uint32_t size = 0;
    ASSERT_EQ(audio->getPropertyDataSize(device, inputStreams, &size), 0);
    ASSERT_EQ(size, audioBufferListSize(1));
    std::vector<std::uint8_t> bytes(size);
    ASSERT_EQ(audio->getPropertyData(device, inputStreams, &size, bytes.data()), 0);
    AudioBufferList list;
    // Copied out rather than cast, as the vector is only raw bytes. The size check above has
    // established that there is exactly one buffer.
    std::memcpy(&list, bytes.data(), sizeof list);
    EXPECT_EQ(list.mNumberBuffers, 1u);
    EXPECT_EQ(list.mBuffers[0].mNumberChannels, channels);
  }

  // A list read into less room than it needs fills that room and says so.
  AudioObjectID first = 0;
  // Room for a single id, although the microphone and the speakers already make at least two.
  std::uint32_t size = sizeof first;
  ASSERT_EQ(
      audio->getPropertyData(kAudioObjectSystemObject, globalAddress(kAudioHardwarePropertyDevices), &size, &first), 0);
  EXPECT_EQ(size, sizeof first);
  EXPECT_EQ(first, idList(*audio, kAudioHardwarePropertyDevices).front());

  // What does not exist answers with a status, never with a value.
  EXPECT_FALSE(audio->hasProperty(mic, globalAddress(kAudioTapPropertyFormat)));
  EXPECT_FALSE(audio->hasProperty(kDeviceObjectBase + 0xFFFFFF, globalAddress(kAudioObjectPropertyName)));
  EXPECT_NE(audio->getPropertyDataSize(kAudioObjectSystemObject, globalAddress(fourCharCode("zzzz")), &size), 0);
  std::optional<std::string> none;
  EXPECT_NE(audio->getPropertyText(0, globalAddress(kAudioObjectPropertyName), &none), 0);
  EXPECT_FALSE(none.has_value());
}

TEST_F(PipewireConnectionTest, ProcessObjectsAreTheClientsProcessesNotTheSoundSystem) {
  ASSERT_NE(processObjectOf(player), 0u);
  // The PulseAudio-protocol server connects paplay; the object is still paplay's.
  ASSERT_NE(processObjectOf(pulsePlayer), 0u);

  std::vector<std::int32_t> pids;
  for (AudioObjectID id : idList(*audio, kAudioHardwarePropertyProcessObjectList)) {
    // A pid that cannot be read becomes 0, which matches neither this process nor a daemon.
    pids.push_back(scalar<std::int32_t>(*audio, id, kAudioProcessPropertyPID).value_or(0));
    EXPECT_TRUE(text(*audio, id, kAudioProcessPropertyBundleID).has_value()) << "a text, empty or not";
  }
  EXPECT_NE(std::find(pids.begin(), pids.end(), getpid()), pids.end()) << "this process is a client too";
  for (pid_t daemon : daemons) EXPECT_EQ(std::find(pids.begin(), pids.end(), daemon), pids.end()) << daemon;
}

// The parameter is true for a muting tap and false for one that leaves the process audible.
class PipewireTapTest : public PipewireConnectionTest, public testing::WithParamInterface<bool> {};

TEST_P(PipewireTapTest, HearsTheProcessThenLeavesTheGraphAsItWas) {
  const bool muted = GetParam();
  const AudioObjectID process = processObjectOf(player);
  ASSERT_NE(process, 0u);
  // A running stream may not be linked yet, so this waits for the starting state that the end of
  // the test compares against.
  ASSERT_TRUE(eventually([] { return peersOfStreamsOf(player) == std::vector<std::string>{"test-speakers"}; }));

  TapDescription tapDescription{TapKind::stereoMixdownOfProcesses,
                                {process},
                                "CorvanellePRO Tap",
                                true,
                                muted ? kCATapMutedWhenTapped : kCATapUnmuted,
                                "6B1D0D5E-1111-4222-8333-444455556666"};
  AudioObjectID tap = 0;
  ASSERT_EQ(audio->createProcessTap(tapDescription, &tap), 0);
  AudioStreamBasicDescription format;
  std::uint32_t size = sizeof format;
  ASSERT_EQ(audio->getPropertyData(tap, globalAddress(kAudioTapPropertyFormat), &size, &format), 0);
  // The whole format structure: one 8-byte double and eight 4-byte integers.
  EXPECT_EQ(size, 40u);
  EXPECT_EQ(format.mSampleRate, 48000.0);
  EXPECT_EQ(format.mFormatID, fourCharCode("lpcm"));
  EXPECT_EQ(format.mChannelsPerFrame, 2u);
  EXPECT_EQ(format.mBitsPerChannel, 32u);
  // Two interleaved channels of 32 bits make 2 × 4 = 8 bytes per frame.
  EXPECT_EQ(format.mBytesPerFrame, 8u);

  const std::string uid = "com.corvanelle.pro.tap.0A1B2C3D-1111-4222-8333-444455556666";
  // The aggregate refers to the tap by its uuid, not its object id, so the tap has to exist first.
  const AggregateDeviceDescription aggregateDescription{"CorvanellePRO-Tap-0A1B2C3D", uid, true, false, true,
                                                        {{tapDescription.uuid, true}}};
  AudioObjectID device = 0;
  ASSERT_EQ(audio->createAggregateDevice(aggregateDescription, &device), 0);
  EXPECT_EQ(text(*audio, device, kAudioObjectPropertyName), "CorvanellePRO-Tap-0A1B2C3D");
  // Muted, the sink the streams are moved to shows among the devices by the tap's name, with
  // nothing to record from; unmuted there is none: the streams are linked straight into the
  // capture stream, which carries the tap's uid.
  const AudioObjectID sink = deviceWithUid(uid);
  if (muted) {
    ASSERT_NE(sink, 0u);
    EXPECT_EQ(text(*audio, sink, kAudioObjectPropertyName), "CorvanellePRO-Tap-0A1B2C3D");
  } else {
    EXPECT_EQ(sink, 0u);
  }

  Heard heard;
  // 0.2 seconds at 48000 Hz.
  heard.skipFrames = 9600;
  AudioDeviceIOProcID proc = 0;
  ASSERT_EQ(audio->createIOProcIDWithBlock(&proc, device, heard.block(2)), 0);
  ASSERT_NE(proc, 0u);
  ASSERT_EQ(audio->deviceStart(device, proc), 0);
  // 57600 frames in total, which leaves one second to measure. That is 440 full periods of the
  // tone, so no partial period skews the RMS.
  ASSERT_TRUE(eventually([&] { return heard.framesSoFar() >= 9600 + 48000; }));
  const std::vector<std::string> whileTapped = peersOfStreamsOf(player);
  if (muted)
    EXPECT_EQ(whileTapped, std::vector<std::string>{uid}) << "only the tap hears it";
  else
    EXPECT_EQ(whileTapped, (std::vector<std::string>{uid, "test-speakers"}));

  // Another player of the same kind starts meanwhile: the session manager would send it
  // where it saw the tapped one go. It is not tapped, so it stays with the speakers.
  const pid_t another = spawn({"pw-play", (folder / "stereo.wav").string()});
  EXPECT_NE(processObjectOf(another), 0u);
  EXPECT_TRUE(eventually([&] { return peersOfStreamsOf(another) == std::vector<std::string>{"test-speakers"}; }))
      << "an untapped stream is not heard by the tap; it plays into "
      << testing::PrintToString(peersOfStreamsOf(another));
  end(another);

  // Taken down in the reverse order of creation: procedure, aggregate device, then the tap it
  // refers to.
  EXPECT_EQ(audio->deviceStop(device, proc), 0);
  // Read once deviceStop has returned; the comparison after the 100 ms sleep shows whether a late
  // cycle still arrived.
  const std::uint64_t framesAtStop = heard.framesSoFar();
  EXPECT_EQ(audio->destroyIOProcID(device, proc), 0);
  EXPECT_EQ(audio->destroyAggregateDevice(device), 0);
  EXPECT_EQ(audio->destroyProcessTap(tap), 0);

  // A sine with peak 0.5 has an RMS of 0.5/√2, about 0.354. The same level is expected muted and
  // unmuted, so muting must not quieten what the tap hears.
  EXPECT_NEAR(heard.rms(), 0.5 / std::sqrt(2.0), 0.01) << "the tone at its level";
  // Read without the lock, which relies on the procedure having been stopped and destroyed above.
  EXPECT_EQ(heard.badLists, 0u);
  EXPECT_NE(heard.thread, std::this_thread::get_id()) << "the block runs on the service's own thread";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(heard.framesSoFar(), framesAtStop) << "no block after the stop";
  EXPECT_EQ(deviceWithUid(uid), 0u);
  EXPECT_TRUE(eventually([] { return peersOfStreamsOf(player) == std::vector<std::string>{"test-speakers"}; }))
      << "back to the speakers alone";
  // Signal 0 delivers nothing and only reports whether the process exists.
  for (pid_t daemon : daemons) EXPECT_EQ(kill(daemon, 0), 0) << "the sound system's daemons still run";
}

INSTANTIATE_TEST_SUITE_P(Mute, PipewireTapTest, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "muted" : "unmuted"; });

// Captures straight from a device, with no tap or aggregate. The block expects one channel, so a
// microphone upmixed to stereo would show up in badLists.
TEST_F(PipewireConnectionTest, InputDeviceCaptureDeliversTheDevicesOwnChannels) {
  const AudioObjectID mic = deviceWithUid("test-mic");
  ASSERT_NE(mic, 0u);
  Heard heard;
  heard.skipFrames = 4800;
  AudioDeviceIOProcID proc = 0;
  ASSERT_EQ(audio->createIOProcIDWithBlock(&proc, mic, heard.block(1)), 0);
  ASSERT_EQ(audio->deviceStart(mic, proc), 0);
  ASSERT_TRUE(eventually([&] { return heard.framesSoFar() >= 4800 + 48000; }));
  EXPECT_EQ(audio->deviceStop(mic, proc), 0);
  EXPECT_EQ(audio->destroyIOProcID(mic, proc), 0);
  // The microphone's tone peaks at 0.25, giving about 0.177. The 440 Hz tone would give about
  // 0.354, so hearing the wrong source fails here too.
  EXPECT_NEAR(heard.rms(), 0.25 / std::sqrt(2.0), 0.01);
  EXPECT_EQ(heard.badLists, 0u);

  // A sink records nothing, and nothing runs on a procedure that is not the device's.
  AudioDeviceIOProcID refused = 0;
  EXPECT_NE(audio->createIOProcIDWithBlock(&refused, deviceWithUid("test-speakers"), heard.block(2)), 0);
  // The microphone's own procedure is already destroyed, and this id was not returned for it.
  EXPECT_NE(audio->deviceStart(mic, 12345), 0);
  AudioObjectID noDevice = 0;
  EXPECT_NE(audio->createAggregateDevice(
                {"CorvanellePRO-Tap-00000000", "uid", true, false, true, {{"no-such-tap", true}}}, &noDevice),
            0);
  // The refused call must leave the caller's identifier untouched at 0.
  EXPECT_EQ(noDevice, 0u);
}

}  // namespace
