/*
 * Drives PulseAudio clients as child processes against the server whose environment has been
 * loaded, and turns their output into values the tests can check. Queries go through pactl's JSON
 * lists, while recordings come from a child whose standard output is read up to a computed byte
 * count. The server's environment has to be loaded before anything else here runs, because the
 * child processes find their server through it. Checks for leftovers combine those lists with a
 * walk over /proc.
 */
#include "sound_server_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

std::string serverName(Server server) { return server == Server::pipewire ? "PipeWire" : "PulseAudio"; }

// The environment file is read only if the first step succeeded, so a false result for PipeWire
// may come from either step.
bool useServer(Server server) {
  if (server == Server::pipewire) return useGraphEnvironment() && loadEnvironmentFile(graphEnvFile());
  return loadEnvironmentFile(pulseEnvFile());
}

nlohmann::json pactlList(const std::string& what) {
  ChildOptions options;
  options.stdinMode = ChildStdin::devNull;
  options.timeout = std::chrono::milliseconds(5000);
  const auto r = runTool({"pactl", "-f", "json", "list", what}, options);
  // Parsing is told not to throw: broken or empty output becomes a discarded value, which is no
  // array. Callers can therefore loop over the result unchecked, but they get the same empty array
  // for a failed pactl as for a list without entries.
  auto list = nlohmann::json::parse(r.out, nullptr, false);
  return list.is_array() ? list : nlohmann::json::array();
}

bool pactl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildOptions options;
  options.stdinMode = ChildStdin::devNull;
  options.timeout = std::chrono::milliseconds(5000);
  return runTool(argv, options).exitStatus == 0;
}

PactlModule::PactlModule(const std::string& name, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"pactl", "load-module", name};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ChildOptions options;
  options.stdinMode = ChildStdin::devNull;
  options.timeout = std::chrono::milliseconds(5000);
  const auto r = runTool(argv, options);
  // On success pactl prints the new module's index, and only the first line is kept, since the
  // same text is passed to unload-module later. An index left empty is what marks the module as
  // not loaded.
  if (r.exitStatus == 0) index_ = r.out.substr(0, r.out.find('\n'));
}

PactlModule::~PactlModule() {
  if (loaded()) pactl({"unload-module", index_});
}

std::vector<nlohmann::json> sinkInputsOf(pid_t pid) {
  std::vector<nlohmann::json> inputs;
  for (const auto& input : pactlList("sink-inputs"))
    if (input["properties"].value("application.process.id", "") == std::to_string(pid)) inputs.push_back(input);
  return inputs;
}

std::string sinkName(long long index) {
  for (const auto& sink : pactlList("sinks"))
    if (sink.value("index", -1LL) == index) return sink.value("name", "");
  return "";
}

std::vector<std::string> tapSinkNames() {
  std::vector<std::string> names;
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test; a sink with the prefix further inside its name is not taken.
  for (const auto& sink : pactlList("sinks"))
    if (sink.value("name", "").rfind("com.corvanelle.pro.tap.", 0) == 0) names.push_back(sink.value("name", ""));
  return names;
}

std::vector<std::string> tapModules() {
  std::vector<std::string> modules;
  // The tap's name is looked for anywhere in the argument text, because a module's arguments are
  // key=value pairs and the name need not come first.
  for (const auto& module : pactlList("modules"))
    if (module.value("argument", "").find("com.corvanelle.pro.tap.") != std::string::npos)
      modules.push_back(module.value("name", "") + " " + module.value("argument", ""));
  return modules;
}

// Returns null if no uncorked stream of the child shows up within 4 seconds; the child's handle is
// then destroyed on return. An empty file plays the generated tone, and options left at their
// defaults are not passed at all.
std::unique_ptr<BackgroundProcess> startPaPlayer(const PaPlayer& player) {
  std::vector<std::string> argv{"paplay"};
  if (!player.device.empty()) argv.push_back("--device=" + player.device);
  if (player.latencyMs > 0) argv.push_back("--latency-msec=" + std::to_string(player.latencyMs));
  for (const auto& [key, value] : player.properties) argv.push_back("--property=" + key + "=" + value);
  argv.push_back(player.file.empty() ? toneFile(player.frequency, player.channels) : player.file);
  auto process = std::make_unique<BackgroundProcess>(argv);
  const pid_t pid = process->pid();
  const bool playing = waitUntil(
      [&] {
        // The stream can be listed while still corked, so its presence is not enough; an entry
        // without the field counts as corked.
        for (const auto& input : sinkInputsOf(pid))
          if (!input.value("corked", true)) return true;
        return false;
      },
      std::chrono::milliseconds(4000));
  if (!playing) return nullptr;
  return process;
}

namespace {

// Runs argv, reads `bytes` from its standard output once the first sample came, ends it.
std::string readFixedAmount(const std::vector<std::string>& argv, std::size_t bytes, std::chrono::milliseconds limit) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the executed program. The copy that dup2 makes on
  // descriptor 1 does not carry the flag, so that one stays open as its output.
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    const int null = ::open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp failed. Plain exit would run the exit handlers and flush the stdio
    // buffers inherited from the test process a second time.
    _exit(127);
  }
  ::close(out[1]);
  std::string data;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[65536];
  // With a blocking read, a child that sends nothing would hold the loop past its deadline.
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  while (data.size() < bytes && std::chrono::steady_clock::now() < deadline) {
    // Asking for no more than is still missing keeps the result from exceeding the requested
    // amount.
    const ssize_t n = ::read(out[0], buffer, std::min(sizeof buffer, bytes - data.size()));
    if (n > 0) {
      data.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      // End of file means the child closed its output early; what came so far is returned, so
      // callers can get less than they asked for.
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ::close(out[0]);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  return data;
}

Recording recordingOf(const std::string& bytes, int channels) {
  Recording recording;
  recording.channels = channels;
  recording.samples = floatsOf(bytes);
  return recording;
}

}  // namespace

Recording parecRecord(const std::string& source, int channels, double seconds) {
  // The cast cuts to whole frames before multiplying, so the amount never ends inside a frame: 0.5
  // s of stereo is 24000 frames * 2 * 4 = 192000 bytes. The read may take the recording's length
  // plus 5 s, here 5500 ms.
  const std::size_t bytes = static_cast<std::size_t>(seconds * 48000) * channels * sizeof(float);
  // A 10 ms fragment drops audio when the machine is busy (the reader is an ordinary
  // process); 40 ms records cleanly under a full load of every core.
  return recordingOf(
      readFixedAmount({"parec", "--raw", "--format=float32le", "--rate=48000", "--channels=" + std::to_string(channels),
                       "--latency-msec=40", "--device=" + source},
                      bytes, std::chrono::milliseconds(static_cast<int>(seconds * 1000) + 5000)),
      channels);
}

Recording simpleRecord(const std::string& source, int channels, double seconds) {
  const std::size_t bytes = static_cast<std::size_t>(seconds * 48000) * channels * sizeof(float);
  return recordingOf(
      readFixedAmount({CAT_E2E_PA_SIMPLE_RECORD, source, std::to_string(channels), std::to_string(seconds)}, bytes,
                      std::chrono::milliseconds(static_cast<int>(seconds * 1000) + 5000)),
      channels);
}

Recording recordSpeakerMonitor(double seconds) { return parecRecord("test-speakers.monitor", 2, seconds); }

namespace {

// The last lines of the private server's logs, for a server that stopped answering: they
// tell whether it failed or was killed (its start script writes how it ended).
std::string serverLogTail(Server server) {
  const char* folder = std::getenv(server == Server::pipewire ? "CAT_GRAPH_DIR" : "CAT_PULSE_DIR");
  if (!folder) return {};
  std::string tail;
  std::error_code error;
  // With the error code passed in, a folder that cannot be opened gives an empty loop instead of
  // an exception, so the failure being reported is not replaced by another.
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().extension() != ".log") continue;
    std::ifstream log(entry.path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    tail += "\n== " + entry.path().filename().string();
    // With 40 lines this starts at 25 and prints the last 15. The comparison comes first because
    // the size is unsigned, and subtracting from a shorter log would wrap around.
    for (std::size_t i = lines.size() > 15 ? lines.size() - 15 : 0; i < lines.size(); ++i) tail += "\n" + lines[i];
  }
  return tail;
}

}  // namespace

// A failed ASSERT returns from this function only. Called from a fixture's SetUp it keeps the test
// body from running, but called from a test body it does not end that test.
void setUpServer(Server server) {
  ASSERT_TRUE(useServer(server)) << "no private " << serverName(server)
                                 << " server: run through ctest (its fixtures start them)";
  ChildOptions options;
  options.stdinMode = ChildStdin::devNull;
  options.timeout = std::chrono::milliseconds(5000);
  ASSERT_EQ(runTool({"pactl", "info"}, options).exitStatus, 0)
      << serverName(server) << " does not answer" << serverLogTail(server);
}

namespace {

// The process talks to the PulseAudio server this process talks to: suites of other stacks
// run side by side, each with servers of its own.
bool ofThisServer(const fs::path& process) {
  const char* ours = std::getenv("PULSE_SERVER");
  if (!ours) return true;
  std::ifstream environ(process / "environ");
  std::string entry;
  // Entries in /proc/PID/environ are separated by NUL bytes, hence the delimiter. The 13 skipped
  // characters are the length of "PULSE_SERVER=". A process whose environment cannot be read, or
  // lacks the variable, does not count as ours.
  while (std::getline(environ, entry, '\0'))
    if (entry.starts_with("PULSE_SERVER=")) return entry.substr(13) == ours;
  return false;
}

}  // namespace

std::vector<pid_t> guardianProcesses() {
  std::vector<pid_t> pids;
  // The exe links in /proc hold resolved paths, so a build path that runs through a symlink has to
  // be resolved too before the two can be equal.
  const fs::path binary = fs::weakly_canonical(CAT_BINARY_PATH);
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    // Processes may end during the walk, and other users' links may be unreadable; both show up as
    // an error here and are passed over.
    if (fs::read_symlink(entry.path() / "exe", error) != binary || error) continue;
    // State (field 3) and session (field 6).
    const auto fields = procStatFields((entry.path() / "stat").string());
    // The fields count from zero, so index 2 is the state and index 5 the session. Z is a process
    // that has ended but has not been reaped yet.
    if (fields.size() < 6 || fields[2] == "Z") continue;
    // A session's id is the pid of its leader: process 4120 in session 4120 passes, its child 4121
    // in the same session does not.
    if (fields[5] != name || !ofThisServer(entry.path())) continue;
    pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

// Both checks are EXPECTs, so a remaining guardian does not hide a remaining tap. Each has its own
// time limit, and the wait for sinks and modules begins only after the one for guardians is over.
void expectNoTapLeft() {
  EXPECT_TRUE(waitUntil([] { return guardianProcesses().empty(); }, std::chrono::milliseconds(3000)))
      << "a guardian of the program is left";
  const bool gone =
      waitUntil([] { return tapSinkNames().empty() && tapModules().empty(); }, std::chrono::milliseconds(2000));
  EXPECT_TRUE(gone) << "a tap outlived its capture";
}
