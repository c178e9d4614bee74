// The rules of the PulseAudio backend over prepared server states: devices, process
// objects, which sink inputs a tap takes, module arguments and the sweep of dead taps.

#include "platform/pulse/pulse_mirror.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/pulse/pulse_objects.h"
#include "platform/pulse/pulse_tap_guardian.h"

namespace {

// Clients declare their pid; 0 stands for a claim not believed.
PaPidOfClient declaredPids() {
  return [](const PaClient& client) -> std::optional<ClientProcess> {
    // A missing property and "0" both give no process. Other text must start with a number, since
    // std::stoi throws where it finds no digits.
    const std::string_view text = paPropText(client.props, "application.process.id");
    if (text.empty() || text == "0") return std::nullopt;
    return ClientProcess{std::stoi(std::string(text)), true};
  };
}

// The server state that the device and process tests start from, returned by value so that a test
// can change its own copy. Entries refer to each other by index: sources 0 and 1 monitor sinks 0
// and 1, while kPaNoIndex marks sources 2 and 3 as monitoring none.
PaMirror desktop() {
  PaMirror s;
  s.serverName = "pulseaudio";
  s.defaultSinkName = "speakers";
  s.defaultSourceName = "mic";
  s.rate = 44100;
  s.sinks[0] = PaSink{0, "speakers", "Speakers", false, 1, {}};
  s.sinks[1] = PaSink{1, "hdmi", "HDMI", true, 1, {}};
  s.sources[0] = PaSource{0, "speakers.monitor", "Monitor of Speakers", 2, 44100, 0};
  s.sources[1] = PaSource{1, "hdmi.monitor", "Monitor of HDMI", 2, 44100, 1};
  s.sources[2] = PaSource{2, "mic", "Microphone", 1, 48000, kPaNoIndex};
  s.sources[3] = PaSource{3, "usb", "USB Mic", 2, 96000, kPaNoIndex};
  s.clients[5] = PaClient{5, {{"application.process.id", "100"}, {"application.id", "org.example.Player"}}};
  s.clients[6] = PaClient{6, {{"application.process.id", "200"}}};    // a recorder
  s.clients[7] = PaClient{7, {{"application.process.id", "300"}}};    // plays on a suspended sink
  s.clients[8] = PaClient{8, {{"application.process.id", "400"}}};    // corked
  s.clients[9] = PaClient{9, {{"application.process.id", "999"}}};    // this program
  s.clients[10] = PaClient{10, {{"application.process.id", "0"}}};    // a claim not believed
  s.clients[11] = PaClient{11, {{"application.process.id", "100"}}};  // a second client of 100
  s.clients[12] = PaClient{12, {{"application.process.id", "500"}}};
  // In order: index, client, sink, owning module, corked, properties. Input 20 thus belongs to
  // client 5, whose pid is 100, and plays uncorked on sink 0, which is not suspended.
  s.sinkInputs[20] = PaSinkInput{20, 5, 0, kPaNoIndex, false, {}};
  s.sinkInputs[21] = PaSinkInput{21, 7, 1, kPaNoIndex, false, {}};
  s.sinkInputs[22] = PaSinkInput{22, 8, 0, kPaNoIndex, true, {}};
  s.sinkInputs[23] = PaSinkInput{23, kPaNoIndex, 0, 4, false, {}};  // a loopback's
  // Client 12 has no application.id of its own, so the name of process 500 can come from this
  // stream alone.
  s.sinkInputs[24] = PaSinkInput{24, 12, 0, kPaNoIndex, true, {{"application.id", "org.example.Stream"}}};
  return s;
}

TEST(PulseDevices, SourcesThatMonitorNoSink) {
  const PaMirror s = desktop();
  EXPECT_EQ(inputSourceIndexes(s), (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(defaultInputSource(s), 2u);
}

// The desktop's default input may be a sink's monitor: it is then an input device, the default.
TEST(PulseDevices, AMonitorAsTheDefaultSourceIsTheDefaultInputDevice) {
  PaMirror s = desktop();
  s.defaultSourceName = "speakers.monitor";
  EXPECT_EQ(defaultInputSource(s), 0u);
  // The list stays in index order, with monitor 0 let in just because it is the default; monitor 1
  // is still left out.
  EXPECT_EQ(inputSourceIndexes(s), (std::vector<std::uint32_t>{0, 2, 3})) << "the other monitor is no input device";
  // A default name that matches no source gives no device rather than the first one at hand.
  s.defaultSourceName = "gone";
  EXPECT_FALSE(defaultInputSource(s));
}

TEST(PulseDevices, RateFallsBackTo48000) {
  // An empty mirror stands for a server whose rate is not known yet.
  PaMirror s;
  EXPECT_EQ(serverRate(s), 48000u);
  s.rate = 44100;
  EXPECT_EQ(serverRate(s), 44100u);
}

TEST(PulseServerName, PipewirePulseIsTold) {
  // pipewire-pulse speaks the PulseAudio protocol, so the name the server gives for itself is what
  // is looked at here.
  EXPECT_TRUE(isPipewirePulseServer("PulseAudio (on PipeWire 0.3.65)"));
  EXPECT_FALSE(isPipewirePulseServer("pulseaudio"));
}

TEST(PulseProcesses, OnePerProcessWithAClientLeavingOutOurOwnAndUnbelievedClaims) {
  // 9 is the index of this program's own client, which keeps pid 999 out; client 10 drops out
  // because its claim gives no process. Clients 5 and 11 both declare pid 100 and make one object,
  // which keeps the application id although client 11 has none. The last field is true for 100
  // alone, whose input 20 is neither corked nor on a suspended sink.
  const auto processes = paProcessObjects(desktop(), 9, declaredPids());
  EXPECT_EQ(processes, (std::vector<ProcessObject>{
                           {100, "org.example.Player", true},
                           {200, "", false},                    // a recorder keeps its session
                           {300, "", false},                    // its sink is suspended
                           {400, "", false},                    // corked
                           {500, "org.example.Stream", false},  // the stream's claim
                       }));
}

TEST(PulseProcesses, ASinkInputBelongsToItsClientsProcess) {
  const PaMirror s = desktop();
  EXPECT_EQ(sinkInputProcess(s, s.sinkInputs.at(20), declaredPids()), 100);
  // Input 23 has no client, just the module that owns it, so no process can be found for it.
  EXPECT_FALSE(sinkInputProcess(s, s.sinkInputs.at(23), declaredPids())) << "the server's own";
  // A client that appeared after the mirror: the stream carries its properties.
  const PaSinkInput late{30, 40, 0, kPaNoIndex, false, {{"application.process.id", "700"}}};
  // Client 40 is not in the mirror, so the pid has to come from the input's own properties.
  EXPECT_EQ(sinkInputProcess(s, late, declaredPids()), 700);
}

// /proc is read once per client, ahead or when asked: what it told stays while the client's
// properties do, even when the process has gone since; new properties are read anew, and a
// client that left is forgotten.
TEST(PulseProcesses, AClientIsToldOnceWhileItsPropertiesStay) {
  // A real process is needed, as its /proc entry is what gets read. If exec fails, _exit ends the
  // child without running the exit handlers it inherited from the test program.
  const pid_t player = ::fork();
  if (player == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(player, 0);
  PaMirror s;
  // Four clients of one process: each must get its own answer under its own index.
  for (std::uint32_t index : {3, 4, 5, 6})
    s.clients[index] = PaClient{index, {{"application.process.id", std::to_string(player)}}};
  // Until its exec the child runs this test's executable, and counts as this process.
  const std::string exe = "/proc/" + std::to_string(player) + "/exe";
  std::string runs;
  // Polls until the link names sleep, for at most 400 rounds of 5 ms, about 2 s. readlink adds no
  // terminating zero, so the returned length bounds the text, and a failed read (-1) counts as
  // empty.
  for (int i = 0; i < 400 && !runs.ends_with("sleep"); ++i, ::usleep(5000)) {
    char path[4096];
    const ssize_t n = ::readlink(exe.c_str(), path, sizeof path);
    runs.assign(path, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  PaClientIdentities identities;
  identifyClientsAhead(s.clients, identities);
  std::shared_future<void> ahead;
  {
    // The future is copied under the lock and waited for after the lock is released, so that the
    // wait holds up nobody who needs the lock meanwhile.
    MutexLock lock(identities.lock);
    ahead = identities.ahead;
  }
  ASSERT_TRUE(ahead.valid());
  // The reading ahead must be over before the child is killed: afterwards /proc has nothing left
  // to tell about it.
  ahead.wait();
  ::kill(player, SIGKILL);
  ::waitpid(player, nullptr, 0);
  // The child has been reaped by now, so these answers can only be the remembered ones.
  const PaClientProcesses told = paClientProcesses(s, identities);
  for (std::uint32_t index : {3, 4, 5, 6}) EXPECT_EQ(told.at(index), (ClientProcess{player, true})) << index;

  // A changed property makes the remembered answer for client 3 stale. The new reading finds no
  // such process, and the client stays in the result with an empty value.
  s.clients[3].props["application.name"] = "Player";
  EXPECT_EQ(paClientProcesses(s, identities).at(3), std::nullopt) << "a claim of a process that has gone";

  s.clients.clear();
  // The call itself forgets clients that are no longer in the mirror, so it has to come before the
  // look at known.
  EXPECT_TRUE(paClientProcesses(s, identities).empty());
  MutexLock lock(identities.lock);
  EXPECT_TRUE(identities.known.empty());
}

// One tap and one sink input. An empty process means that the input's owner could not be told.
struct TakeCase {
  const char* what;
  bool global;
  std::vector<std::int32_t> pids;
  std::optional<std::int32_t> process;
  PaSinkInput input;
  bool taken;
};

class TapTakes : public testing::TestWithParam<TakeCase> {};

TEST_P(TapTakes, SinkInput) {
  const auto& c = GetParam();
  TapSelection selection;
  // The same pid list has opposite meanings: for a global tap it names the processes left out,
  // otherwise those taken.
  selection.kind = c.global ? TapKind::stereoGlobalTapButExcludeProcesses : TapKind::stereoMixdownOfProcesses;
  selection.pids = c.pids;
  // {7} is the set of sinks that belong to taps. An input already playing on one of them, as
  // kInATap does, must not be taken again, whatever its process.
  EXPECT_EQ(tapTakesSinkInput(selection, c.process, c.input, {7}), c.taken);
}

// The first two differ in the sink: 0 is an ordinary one, 7 a tap's. The third has no client but
// belongs to module 3, which keeps even a global tap that excludes nobody from taking it.
const PaSinkInput kOnSpeakers{20, 5, 0, kPaNoIndex, false, {}};
const PaSinkInput kInATap{21, 5, 7, kPaNoIndex, false, {}};
const PaSinkInput kModules{22, kPaNoIndex, 0, 3, false, {}};

// An unknown process cannot match a list: the tap of pid 100 therefore leaves such an input alone,
// while the global tap that excludes 100 takes it.
INSTANTIATE_TEST_SUITE_P(Cases, TapTakes,
                         testing::Values(TakeCase{"app_listed", false, {100}, 100, kOnSpeakers, true},
                                         TakeCase{"app_other", false, {100}, 200, kOnSpeakers, false},
                                         TakeCase{"app_unknown_process", false, {100}, {}, kOnSpeakers, false},
                                         TakeCase{"app_already_in_a_tap", false, {100}, 100, kInATap, false},
                                         TakeCase{"global_not_excluded", true, {100}, 200, kOnSpeakers, true},
                                         TakeCase{"global_excluded", true, {100}, 100, kOnSpeakers, false},
                                         TakeCase{"global_unknown_process", true, {100}, {}, kOnSpeakers, true},
                                         TakeCase{"global_never_a_modules_input", true, {}, {}, kModules, false},
                                         TakeCase{"global_never_from_a_tap", true, {}, 200, kInATap, false}),
                         [](const testing::TestParamInfo<TakeCase>& info) { return std::string(info.param.what); });

struct RouteCase {
  const char* what;
  bool muted;
  PaStreamMoves moves;
  PaTapRoute route;
};

class TapRouteChoice : public testing::TestWithParam<RouteCase> {};

TEST_P(TapRouteChoice, FollowsWhatTheServerAllows) {
  EXPECT_EQ(chooseTapRoute(GetParam().muted, GetParam().moves), GetParam().route);
}

// Recording a monitor leaves a stream audible where it plays, so a muted tap depends on moving it:
// with moves refused, the unmuted tap falls back to monitors and the muted one is refused. An
// unknown answer is treated as if moves were allowed.
INSTANTIATE_TEST_SUITE_P(
    Cases, TapRouteChoice,
    testing::Values(RouteCase{"unmuted_moves_allowed", false, PaStreamMoves::allowed, PaTapRoute::monitorOrMove},
                    RouteCase{"muted_moves_allowed", true, PaStreamMoves::allowed, PaTapRoute::moveStreams},
                    // A sandboxed client of pipewire-pulse: heard where they play, never muted.
                    RouteCase{"unmuted_moves_refused", false, PaStreamMoves::refused, PaTapRoute::recordMonitors},
                    RouteCase{"muted_moves_refused", true, PaStreamMoves::refused, PaTapRoute::refuse},
                    // No stream of our own could be moved to ask (a server without sources).
                    RouteCase{"unmuted_unknown", false, PaStreamMoves::unknown, PaTapRoute::monitorOrMove},
                    RouteCase{"muted_unknown", true, PaStreamMoves::unknown, PaTapRoute::moveStreams}),
    [](const testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.what); });

struct MonitorCase {
  const char* what;
  std::uint32_t sinkRate;
  std::uint64_t sinkLatencyUsec;
  std::uint32_t inputSink;
  bool hearsAll;
};

class MonitorHearing : public testing::TestWithParam<MonitorCase> {};

TEST_P(MonitorHearing, OnlyWhatItsSinkHoldsAheadIsMissed) {
  PaMirror mirror;
  mirror.sinks[0] = PaSink{0, "speakers", "Speakers", false, 1, {}, GetParam().sinkRate};
  const PaSinkInput input{20, 5, GetParam().inputSink, kPaNoIndex, false, {}, GetParam().sinkLatencyUsec};
  // 48000 is the rate asked for. A sink at 44100 fails whatever its latency, and so does sink 7,
  // which the mirror does not hold and whose rate is therefore unknown.
  EXPECT_EQ(monitorHearsAllOf(mirror, input, 48000), GetParam().hearsAll);
}

// The bound itself still passes, so the comparison is inclusive. At 48000 Hz, 4400 microseconds
// are about 211 frames, while 491000 are about 23568.
INSTANTIATE_TEST_SUITE_P(
    Cases, MonitorHearing,
    testing::Values(MonitorCase{"a_quantum_ahead", 48000, 4400, 0, true},
                    MonitorCase{"at_the_bound", 48000, kMonitorMissUsec, 0, true},
                    // A sink that just started, or one whose players buffer long, renders far ahead.
                    MonitorCase{"half_a_second_ahead", 48000, 491000, 0, false},
                    MonitorCase{"sink_at_another_rate", 44100, 4400, 0, false},
                    MonitorCase{"sink_unknown", 48000, 4400, 7, false}),
    [](const testing::TestParamInfo<MonitorCase>& info) { return std::string(info.param.what); });

TEST(PulseModuleArguments, TapSinkAndLoopback) {
  // The property list is quoted twice: single quotes hold the whole argument together, and double
  // quotes inside them hold each value.
  EXPECT_EQ(tapSinkArguments("com.x.tap.1", "CorvanellePRO-Tap-AB", 48000, "12:34"),
            "sink_name='com.x.tap.1' format=float32le rate=48000 channels=2 channel_map=front-left,front-right "
            "sink_properties='device.description=\"CorvanellePRO-Tap-AB\" corvanelle.tap.owner=\"12:34\"'");
  // The loopback reads the tap sink's monitor, named after the sink with ".monitor" added. Both
  // ends are told not to move, so that the return path stays between the two places given here.
  EXPECT_EQ(loopbackArguments("com.x.tap.1", "speakers", 20),
            "source='com.x.tap.1.monitor' sink='speakers' latency_msec=20 source_dont_move=true sink_dont_move=true "
            "sink_input_properties='media.name=\"CorvanellePRO tap return\" "
            "module-stream-restore.id=\"com.corvanelle.pro.tap\"' "
            "source_output_properties='media.name=\"CorvanellePRO tap return\" "
            "module-stream-restore.id=\"com.corvanelle.pro.tap\"'");
  // An apostrophe would end the single-quoted value early, so it is dropped, not escaped.
  EXPECT_EQ(moduleArgumentValue("it's"), "'its'");
}

TEST(PulseModuleArguments, ReadBack) {
  // Covers the three ways a value can stand: in single quotes, in double quotes and bare. A space
  // or an equals sign inside quotes does not end the value, and the last one ends with the text.
  const std::string args = "sink_name='a b' rate=48000 sink_properties=\"x=1 y=2\" last=z";
  EXPECT_EQ(moduleArgument(args, "sink_name"), "a b");
  EXPECT_EQ(moduleArgument(args, "rate"), "48000");
  EXPECT_EQ(moduleArgument(args, "sink_properties"), "x=1 y=2");
  EXPECT_EQ(moduleArgument(args, "last"), "z");
  EXPECT_EQ(moduleArgument(args, "none"), "");
  // What the writer quotes, the reader must give back bare: the sweep of dead taps finds its sinks
  // and loopbacks through these arguments.
  EXPECT_EQ(moduleArgument(tapSinkArguments("t.1", "N", 48000, "1:2"), "sink_name"), "t.1");
}

TEST(PulseSweep, RemovesOnlyTapsWhoseOwnerIsGoneLoopbacksFirst) {
  PaMirror s;
  // Makes a tap's module together with its sink under the same index; the sink names that module
  // as its owner and carries the tap owner's mark in its properties.
  const auto tapModule = [&](std::uint32_t index, const std::string& name, const std::string& owner) {
    s.modules[index] = PaModule{index, "module-null-sink", tapSinkArguments(name, "T", 48000, owner)};
    s.sinks[index] = PaSink{index, name, "T", false, index, {{std::string(kTapOwnerProperty), owner}}};
  };
  tapModule(1, "com.x.tap.dead", "10:1");
  tapModule(2, "com.x.tap.dead.return.1", "10:1");
  tapModule(3, "com.x.tap.alive", "20:1");
  // Loopbacks carry no owner mark, so 4 and 5 can be recognised only by the dead tap sink in their
  // arguments. Modules 7 and 8 have no name with the tap prefix and must survive.
  s.modules[4] = PaModule{4, "module-loopback", loopbackArguments("com.x.tap.dead.return.1", "speakers", 20)};
  s.modules[5] = PaModule{5, "module-loopback", loopbackArguments("com.x.tap.dead.return.1", "com.x.tap.dead", 20)};
  s.modules[6] = PaModule{6, "module-loopback", loopbackArguments("com.x.tap.alive", "speakers", 20)};
  s.modules[7] = PaModule{7, "module-null-sink", "sink_name=speakers"};
  s.modules[8] = PaModule{8, "module-loopback", "source=mic sink=speakers"};
  // Owner 20:1 counts as alive, which spares modules 3 and 6. Of the rest, loopbacks 4 and 5 come
  // before sinks 1 and 2, so that no sink is unloaded while a loopback still uses it.
  const auto sweep = modulesToSweep(s, "com.x.tap.", [](std::string_view owner) { return owner == "20:1"; });
  EXPECT_EQ(sweep, (std::vector<std::uint32_t>{4, 5, 1, 2}));
}

TEST(PulseSweep, ATapSinkWithoutOwnerIsSwept) {
  PaMirror s;
  s.modules[1] = PaModule{1, "module-null-sink", "sink_name=com.x.tap.1"};
  // The predicate calls every owner alive, yet the module is swept: with no owner on record, the
  // name's prefix is enough.
  EXPECT_EQ(modulesToSweep(s, "com.x.tap.", [](std::string_view) { return true; }), (std::vector<std::uint32_t>{1}));
}

TEST(TapGuardian, KeepsWhatIsLeftToUndo) {
  GuardianWork work;
  // Module 6 is struck out by "unloaded 6", which leaves 5 and 7. Input 20 is struck out by "back
  // 20", and the second line for input 21 replaces hdmi with speakers, so an input has one place
  // to return to. The last two lines cannot be read and change nothing.
  for (const char* line : {"module 5", "module 6", "moved 20 speakers", "moved 21 hdmi", "module 7", "back 20",
                           "unloaded 6", "moved 21 speakers", "nonsense", "module x"})
    applyGuardianLine(work, line);
  EXPECT_EQ(work.modules, (std::vector<std::uint32_t>{5, 7}));
  EXPECT_EQ(work.moved, (std::vector<std::pair<std::uint32_t, std::string>>{{21, "speakers"}}));
  EXPECT_FALSE(work.stoodDown);
  applyGuardianLine(work, "standdown");
  EXPECT_TRUE(work.stoodDown);
}

// A stream that left the run's sinks (a later capture took it, or the server rescued it
// when the sink went) stays where it is; one that is gone is skipped.
TEST(TapGuardian, MovesBackOnlyWhatIsStillInTheRunsSinks) {
  GuardianWork work;
  for (const char* line :
       {"module 5", "module 6", "moved 20 speakers", "moved 21 speakers", "moved 22 hdmi", "moved 23 speakers"})
    applyGuardianLine(work, line);
  ServerPlaces places;
  // Sinks 40 and 41 were made by modules 5 and 6, which are in the work list; sink 42 belongs to
  // module 9, which is not.
  places.moduleOfSink = {{0, 1}, {40, 5}, {41, 6}, {42, 9}};
  // Inputs 20 and 22 are still in the run's sinks and go back. Input 21 now sits in sink 42 and
  // stays there, 23 is missing because it has gone, and 24 is in sink 40 but was never recorded as
  // moved, so there is no place to send it.
  places.sinkOfInput = {{20, 40}, {21, 42}, {22, 41}, {24, 40}};
  EXPECT_EQ(guardianMovesBack(work, places),
            (std::vector<std::pair<std::uint32_t, std::string>>{{20, "speakers"}, {22, "hdmi"}}));
}

}  // namespace
