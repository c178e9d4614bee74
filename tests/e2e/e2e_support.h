#pragma once
// What the end-to-end tests share: the private PipeWire graph's environment, real clients
// (players and recorders) run in the background, the graph as pw-dump shows it, and
// measurements of PCM.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The PipeWire stack under test: the prefix that CAT_E2E_STACK names (a stack that
// pipewire-stack.sh unpacked into the build tree), "" for the machine's own.
std::string stackPrefix();
// The files of this suite's fixtures (each stack has its own servers): the environment files
// of the private graph and of the private PulseAudio server, and the ALSA plugin's folder.
std::string graphEnvFile();
std::string pulseEnvFile();
std::string pipewireAlsaFolder();

// Loads the environment that pipewire-start.sh wrote (once) into this process, so that every
// client and the program reach the private graph. False when there is none.
bool useGraphEnvironment();
// Loads NAME=VALUE lines of a server's environment file into this process (the graph's or
// the PulseAudio server's); false when there are none.
bool loadEnvironmentFile(const std::string& path);
// The graph's folder (where pipewire-start.sh keeps its pids and logs).
std::string graphFolder();
// The pid of one of the graph's own daemons ("pipewire", "wireplumber", "pipewire-pulse").
pid_t graphDaemonPid(const std::string& name);
// Kills a daemon of the graph (SIGKILL, by its pid) and waits until it has ended.
bool killGraphDaemon(const std::string& name);
// Starts a daemon of the graph again, in the graph's environment, and waits until it answers.
bool startGraphDaemon(const std::string& name);
// Starts every daemon of the graph that no longer runs (a dead server's clients again, too).
bool restoreGraph();

// A folder for this test program's files, removed when the program ends.
std::string scratchFolder();

// A 16-bit WAV file of a sine tone, made once with sox.
std::string toneFile(int frequency, int channels, double amplitude = 0.5);

// Client configuration that makes a native PipeWire client claim these client properties
// (application.id, application.process.id, ...): an environment for the client.
Env clientClaims(const std::vector<std::pair<std::string, std::string>>& properties);

// A program run in the background; killed (and waited for) when the value goes.
class BackgroundProcess {
 public:
  struct Options {
    Env env;
    std::string stdoutPath;   // "" gives /dev/null
    std::string cgroupProcs;  // a cgroup.procs file the child moves itself into first
  };
  BackgroundProcess(const std::vector<std::string>& argv, const Options& options);
  explicit BackgroundProcess(const std::vector<std::string>& argv) : BackgroundProcess(argv, Options{}) {}
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  ~BackgroundProcess();

  pid_t pid() const { return pid_; }
  // Ends it with this signal and waits (SIGKILL after a second); returns false when it had
  // already ended by itself.
  bool stop(int signal = SIGTERM);
  bool running();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// pw-play of a tone; waits until its stream runs in the graph.
struct PlayerOptions {
  int frequency = 440;
  int channels = 2;
  std::string target;  // --target, "" for the default sink
  Env env;
  std::string cgroupProcs;
  bool viaPulse = false;  // paplay (PulseAudio protocol) instead of pw-play

  PlayerOptions& mono() { return channels = 1, *this; }
  PlayerOptions& into(std::string sink) { return target = std::move(sink), *this; }
  PlayerOptions& claiming(const std::vector<std::pair<std::string, std::string>>& properties);
  PlayerOptions& inCgroup(std::string procsFile) { return cgroupProcs = std::move(procsFile), *this; }
  PlayerOptions& pulse() { return viaPulse = true, *this; }
};
// A player of a sine tone of this frequency, stereo, into the default sink.
PlayerOptions tone(int frequency);
std::unique_ptr<BackgroundProcess> startPlayer(const PlayerOptions& options);

// pw-record of the speakers' monitor (or of a source node) for a time, as float32 samples.
struct Recording {
  int channels = 2;
  std::vector<float> samples;  // interleaved
  std::vector<float> channel(int index, double skipSeconds = 0, int rate = 48000) const;
};
Recording recordSpeakers(double seconds);
Recording recordNode(const std::string& target, int channels, double seconds);

// The graph now.
nlohmann::json pwDump();
// The media class of the program's own capture streams, which no session manager takes up.
inline constexpr const char* kCaptureStreamClass = "Capture/Audio";
// Stream nodes of the client process pid (by the kernel's pid, or the declared one for
// PulseAudio-protocol clients), the program's capture streams included.
std::vector<nlohmann::json> streamNodesOf(const nlohmann::json& dump, pid_t pid);
// Waits until a playback stream of pid is running; false after the timeout.
bool waitForRunningStream(pid_t pid, std::chrono::milliseconds timeout = std::chrono::milliseconds(4000));
// Nodes whose node.name begins with the prefix of our private tap sinks.
std::vector<nlohmann::json> tapSinks(const nlohmann::json& dump);
// Ids of the links whose input or output node is one of these nodes.
std::vector<int> linksTouching(const nlohmann::json& dump, const std::vector<int>& nodeIds);
std::vector<int> idsOf(const std::vector<nlohmann::json>& objects);
bool containsId(const nlohmann::json& dump, int id);
// The "default" metadata entries of subject (key to value).
std::vector<std::pair<std::string, std::string>> defaultMetadataOf(const nlohmann::json& dump, int subject);

// Runs any program to its end (through the harness of runProgram).
ChildResult runTool(const std::vector<std::string>& argv, const ChildOptions& options = {});

// Measurements of one channel of PCM.
double rmsDb(const std::vector<float>& samples);
// Frequency from the zero crossings (interpolated), Hz.
double zeroCrossingFrequency(const std::vector<float>& samples, int rate);
// Level of one frequency's component (Hann-windowed Goertzel), dB relative to full scale RMS:
// a sine of amplitude a gives 20 log10(a / sqrt 2).
double toneLevelDb(const std::vector<float>& samples, int rate, double frequency);
// The level of one frequency in each block of 1 / blocksPerSecond s (toneLevelDb), dB; and
// the median of 50 ms blocks, which a short dropout (a player missing a cycle on a busy
// machine) does not move.
std::vector<double> blockToneLevelsDb(const std::vector<float>& samples, int rate, double frequency,
                                      int blocksPerSecond = 20);
double medianToneLevelDb(const std::vector<float>& samples, int rate, double frequency);

// The capture of the program's standard output, interleaved float32.
std::vector<float> floatsOf(const std::string& bytes);
std::vector<float> channelOf(const std::vector<float>& interleaved, int channels, int index);

// Status lines of standard error, each parsed.
std::vector<nlohmann::json> statusLines(const std::string& err);
std::string statusLine(const std::string& status, const std::string& message, int pid);

// The longest run of samples quieter than the threshold, in milliseconds.
double longestSilenceMs(const std::vector<float>& samples, int rate, float threshold = 1e-4f);

// The fields of a /proc/.../stat file, fields[n - 1] being field n as proc(5) numbers them
// (the command's name without its parentheses); empty when it cannot be read.
std::vector<std::string> procStatFields(const std::string& statPath);

// The children of a process (its main thread's), in the order the kernel lists them.
std::vector<pid_t> childrenOf(pid_t pid);

// CPU time (user and system) that a process has used so far, in seconds; -1 once it is reaped.
double cpuSecondsOf(pid_t pid);

// The first process below root (root itself included) whose argv[0] is this, 0 when none.
pid_t descendantRunning(pid_t root, const std::string& argv0);

// Polls until pred holds or the time is up.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// A run of the program in a capture mode, stopped once it has written enough PCM after its
// "capturing" line.
enum class StopBy { stdinEof, sigint, sigterm, closeReader, sigkill };
struct CaptureRequest {
  std::vector<std::string> args;
  int rate = 48000;
  int channels = 2;
  double seconds = 1.5;  // of PCM after "capturing"
  StopBy stopBy = StopBy::stdinEof;
  Env env;
  // A command that runs the program (a sandbox, a host application), the program's path and
  // arguments appended. Stop signals go to the program itself, not to the wrapper.
  std::vector<std::string> wrapper;
  // Runs on a thread of its own once "capturing" is seen (or "waiting", below); the capture
  // is not stopped before it returns.
  std::function<void(pid_t toolPid)> whileCapturing;
  std::function<void(pid_t toolPid)> whileWaiting;
  std::chrono::milliseconds timeout{15000};
};
struct CaptureResult {
  ChildResult child;
  std::vector<nlohmann::json> statuses;
  std::string pcm;                                      // what came after the "capturing" line
  double stopToEndMs = -1;                              // from the stop request to the end of the program
  double bytesPerSecond = 0;                            // the PCM's rate of arrival while capturing
  bool stopped = false;                                 // the stop was requested (enough PCM came)
  std::chrono::steady_clock::time_point capturingAt{};  // the "capturing" line came
  std::chrono::steady_clock::time_point endedAt{};      // the program ended
  // Seconds since "capturing", bytes of PCM by then, for each piece of output.
  std::vector<std::pair<double, double>> arrivals;
};
CaptureResult runCapture(const CaptureRequest& request);
// One channel of the captured PCM, leaving out the start-up (links being made).
std::vector<float> capturedChannel(const CaptureResult& capture, int channels, int index, int rate,
                                   double skipSeconds = 0.4);

// Tests that need the private graph: it must be there (the ctest fixture starts it), and a
// test leaves no tap sink behind.
class GraphTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// Nothing of the program is left in the graph: no tap sink, no node or link of its client.
void expectNothingOfTheProgramLeft(pid_t toolPid);

// The graph's daemons still run (a crash of the session manager ends all routing).
void expectGraphDaemonsAlive();

// The level and frequency of a channel against a reference (what pw-record measured).
void expectTone(const std::vector<float>& samples, int rate, double frequency, double referenceDb,
                const std::string& what);
