#pragma once
// What the end-to-end tests that run against both sound servers share: the private
// PipeWire graph or the private PulseAudio server as the environment, and real clients of
// the PulseAudio protocol (paplay, parec, pactl and a libpulse-simple reader), which both
// servers speak.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e_support.h"

enum class Server { pipewire, pulseaudio };
std::string serverName(Server server);

// Loads the environment of that server's fixture into this process; false when there is
// none (the ctest fixture did not start it).
bool useServer(Server server);

// `pactl -f json list WHAT` now.
nlohmann::json pactlList(const std::string& what);
// Runs pactl with these arguments; true when it succeeded.
bool pactl(const std::vector<std::string>& args);

// A module of the server loaded as a user's tool loads one (pactl load-module), unloaded when
// the value goes.
class PactlModule {
 public:
  PactlModule(const std::string& name, const std::vector<std::string>& arguments);
  ~PactlModule();
  PactlModule(const PactlModule&) = delete;
  PactlModule& operator=(const PactlModule&) = delete;
  bool loaded() const { return !index_.empty(); }

 private:
  std::string index_;  // "" when the server refused it
};
// The sink inputs of process pid (by its declared application.process.id).
std::vector<nlohmann::json> sinkInputsOf(pid_t pid);
// The name of the sink with this index, "" when none.
std::string sinkName(long long index);
// Sinks whose name begins with the prefix of our private tap sinks.
std::vector<std::string> tapSinkNames();
// Modules whose arguments name a tap sink (a PulseAudio server's; none on PipeWire).
std::vector<std::string> tapModules();

// paplay of a tone; waits until its stream plays (not corked) on a sink.
struct PaPlayer {
  int frequency = 440;
  int channels = 2;
  std::string device;  // --device, "" for the default sink
  int latencyMs = 0;   // --latency-msec, 0 for paplay's own
  std::vector<std::pair<std::string, std::string>> properties;
  std::string file;  // what to play in place of the tone
};
std::unique_ptr<BackgroundProcess> startPaPlayer(const PaPlayer& player);

// parec of a source for a time, as float32 at 48000 Hz: it reads a fixed amount from the
// moment samples come, then ends the reader (a terminated parec loses what it buffered).
Recording parecRecord(const std::string& source, int channels, double seconds);
// The same through libpulse-simple (pa_simple_record).
Recording simpleRecord(const std::string& source, int channels, double seconds);

// The test speakers' monitor, by parec.
Recording recordSpeakerMonitor(double seconds);

// Live guardians of the program that serve the PulseAudio server this process uses:
// processes of its binary that lead a session of their own (runs of the program that tests
// start never do).
std::vector<pid_t> guardianProcesses();

// For tests that run once per server: the server is there and answers...
void setUpServer(Server server);
// ...and a test leaves no tap sink or module behind, nor a process of the program (the
// PulseAudio backend's guardian leaves once the capture has ended, however it ended).
void expectNoTapLeft();
