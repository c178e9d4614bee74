#pragma once
// The guardian of a run's taps. PulseAudio modules belong to the server, not to the client
// that loaded them: a killed program would leave its tap sinks behind, and the streams it
// moved into them silent. The guardian (platform/linux/guardian_process.h) is forked before
// the program first uses libpulse (libpulse refuses to work in a child of a process that
// used it). The program tells it each module it loads and each stream it moves; when the
// program's end closes without "stand down" (the program died), the guardian connects to
// the server, moves the streams back to the sinks they came from and unloads the modules.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/guardian_process.h"

class PaTapGuardian {
 public:
  // Forks the guardian; nullptr when it cannot. Call before any use of libpulse.
  static PaTapGuardian* fork();
  ~PaTapGuardian();
  PaTapGuardian(const PaTapGuardian&) = delete;
  PaTapGuardian& operator=(const PaTapGuardian&) = delete;

  void moduleLoaded(std::uint32_t module);
  void moduleUnloaded(std::uint32_t module);
  void sinkInputMoved(std::uint32_t input, const std::string& fromSink);
  void sinkInputMovedBack(std::uint32_t input);
  // Nothing is left to undo: the guardian leaves. It will not be told anything more.
  void standDown();

 private:
  explicit PaTapGuardian(GuardianProcess process) : process_(process) {}
  GuardianProcess process_;
};

// What the guardian was told, as it undoes it: the lines of the protocol applied in order.
// Exposed for tests.
struct GuardianWork {
  std::vector<std::pair<std::uint32_t, std::string>> moved;  // sink input, the sink it came from
  std::vector<std::uint32_t> modules;                        // in the order they were loaded
  bool stoodDown = false;
};
void applyGuardianLine(GuardianWork& work, const std::string& line);

// Where the server holds the streams as the guardian starts its undo.
struct ServerPlaces {
  std::map<std::uint32_t, std::uint32_t> sinkOfInput;   // sink input, the sink it plays on
  std::map<std::uint32_t, std::uint32_t> moduleOfSink;  // sink, the module that owns it
};
// The moves that bring the run's streams back: only those still in a sink of a module the
// run loaded. A stream elsewhere was moved since by someone else (a later capture, which
// the dead run's undo must not take it from) or rescued by the server when its sink went.
std::vector<std::pair<std::uint32_t, std::string>> guardianMovesBack(const GuardianWork& work,
                                                                     const ServerPlaces& places);
