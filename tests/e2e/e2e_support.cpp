/*
 * Runs command-line programs as child processes against a private PipeWire graph and measures the
 * audio they play or capture. The graph's location comes from an environment file that is loaded
 * into this process, so children started later inherit it. Players and recorders run in the
 * background while snapshots from pw-dump tell when their streams run; captures go through a
 * harness that watches the output and ends the program on request. Raw bytes then become float
 * samples, which the level, frequency and silence helpers judge. The fixture revives dead daemons
 * before a test and checks for leftovers after it.
 */
#include "e2e_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Splits a /proc stat line into fields counted from zero: pid, name without its parentheses,
// state, parent pid and so on. "12 (a b) c) S 1" gives "12", "a b) c", "S", "1". An unreadable
// file, such as that of a process that has ended, leaves the text empty and gives no fields, so
// callers check the size before indexing.
std::vector<std::string> procStatFields(const std::string& statPath) {
  std::ifstream stat(statPath);
  std::string text;
  std::getline(stat, text);
  // The name may hold spaces and parentheses: it ends at the last ')'.
  const auto open = text.find(" ("), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  std::vector<std::string> fields{text.substr(0, open), text.substr(open + 2, close - open - 2)};
  std::istringstream rest(text.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

namespace {

// Shared between loadEnvironmentFile, which fills it from CAT_GRAPH_DIR, and graphFolder, which
// reads it. It stays empty until a file with that variable has been loaded.
std::string& graphFolderText() {
  static std::string folder;
  return folder;
}

double secondsBetween(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// A process that has ended keeps its /proc entry until its parent reaps it, so the state has to be
// read as well. Pid 0 has no entry and counts as gone, which makes a daemon that graphDaemonPid
// cannot find look dead.
bool isZombieOrGone(pid_t pid) {
  const auto fields = procStatFields("/proc/" + std::to_string(pid) + "/stat");
  return fields.size() < 3 || fields[2] == "Z";
}

// Removes the scratch folder when the test program ends.
struct ScratchFolder {
  std::string path;
  ScratchFolder() {
    // mkdtemp writes the chosen name over the X's in place, so it needs a string of our own that
    // it may change.
    std::string pattern = (fs::temp_directory_path() / "cat-e2e-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~ScratchFolder() {
    // The overload with an error code reports a failed removal instead of throwing, which in a
    // destructor would end the program.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

}  // namespace

namespace {

bool loadGraphEnvironment() { return loadEnvironmentFile(graphEnvFile()); }

// Gives each stack its own set of files, so that suites for different stacks do not share a graph.
// With the prefix /opt/stack-a, stem "graph" and extension ".env" the name is graph-stack-a.env;
// without a prefix it is graph.env.
std::string suiteFile(const std::string& stem, const std::string& extension) {
  fs::path path = fs::path(CAT_E2E_DIR) / stem;
  if (const std::string prefix = stackPrefix(); !prefix.empty()) path += fs::path("-") += fs::path(prefix).filename();
  return (path += extension).string();
}

}  // namespace

std::string stackPrefix() {
  const char* prefix = std::getenv("CAT_E2E_STACK");
  return prefix ? prefix : "";
}
std::string graphEnvFile() { return suiteFile("graph", ".env"); }
std::string pulseEnvFile() { return suiteFile("pulse", ".env"); }
std::string pipewireAlsaFolder() { return suiteFile("pipewire-alsa", ""); }

// Sets each NAME=value line in this process's environment, overwriting what was there. The split
// is at the first '=', so "A=b=c" sets A to "b=c", and quotes would stay part of the value. Lines
// without a name or without '=' are skipped. The result is true only if at least one variable was
// set.
bool loadEnvironmentFile(const std::string& path) {
  std::ifstream file(path);
  if (!file) return false;
  std::string line;
  bool any = false;
  while (std::getline(file, line)) {
    const auto equals = line.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    const std::string name = line.substr(0, equals), value = line.substr(equals + 1);
    if (name == "CAT_GRAPH_DIR") graphFolderText() = value;
    setenv(name.c_str(), value.c_str(), 1);
    any = true;
  }
  // A remote inherited from the caller's session would lead clients to another server than the
  // private one. It is cleared after the loop, so a line in the file cannot bring it back.
  unsetenv("PIPEWIRE_REMOTE");
  return any;
}

// Loads the file at the first call and remembers the outcome, a failure included. Code that has
// started a new graph must therefore call loadGraphEnvironment itself to get the new values.
bool useGraphEnvironment() {
  static const bool loaded = loadGraphEnvironment();
  return loaded;
}

std::string graphFolder() {
  // The folder is known only once the environment file has been read, so a call from outside the
  // fixture loads it first.
  useGraphEnvironment();
  return graphFolderText();
}

// Looks the name up in the graph's list of "pid name" pairs. The list is read afresh at each call,
// so a pid written after a daemon's restart is picked up. Gives 0 if the list or the name is
// absent.
pid_t graphDaemonPid(const std::string& name) {
  std::ifstream pids(graphFolder() + "/pids");
  pid_t pid = 0;
  std::string entry;
  while (pids >> pid >> entry)
    if (entry == name) return pid;
  return 0;
}

namespace {

// Hands a verb and its arguments to the daemon script, after the environment file that tells it
// which graph is meant. A failure is printed with the script's own error text and returned as
// false; it is left to the caller to fail the test.
bool runGraphDaemon(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"bash", CAT_E2E_PIPEWIRE_DAEMON, graphEnvFile()};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildOptions options;
  options.stdinMode = ChildStdin::devNull;
  options.timeout = std::chrono::milliseconds(30000);
  const auto r = runTool(argv, options);
  if (r.exitStatus != 0) std::cerr << "pipewire-daemon.sh failed: " << r.err;
  return r.exitStatus == 0;
}

}  // namespace

bool killGraphDaemon(const std::string& name) { return runGraphDaemon({"kill", name}); }
bool startGraphDaemon(const std::string& name) { return runGraphDaemon({"start", name}); }
bool restoreGraph() { return runGraphDaemon({"restore"}); }

std::string scratchFolder() {
  // Made at the first call and removed when the static is destroyed at normal program exit.
  static ScratchFolder folder;
  return folder.path;
}

// Makes a 30 second, 48 kHz, 16 bit sine once and reuses it afterwards. Frequency, channel count
// and amplitude are all in the file name, so different tones do not collide. The lock keeps a
// second thread from taking a file that sox is still writing. Throws if sox fails.
std::string toneFile(int frequency, int channels, double amplitude) {
  static std::mutex lock;
  std::lock_guard guard(lock);
  std::ostringstream name;
  name << scratchFolder() << "/tone-" << frequency << "-" << channels << "-" << amplitude << ".wav";
  const std::string path = name.str();
  if (!fs::exists(path)) {
    const auto r = runTool({"sox", "-n", "-r", "48000", "-c", std::to_string(channels), "-b", "16", path, "synth", "30",
                            "sine", std::to_string(frequency), "vol", std::to_string(amplitude)});
    if (r.exitStatus != 0) throw std::runtime_error("sox failed: " + r.err);
  }
  return path;
}

// Gives the environment under which a PipeWire client reads the given properties from a
// configuration fragment. Each call writes to a numbered folder of its own, so players started
// with different claims do not see each other's.
Env clientClaims(const std::vector<std::pair<std::string, std::string>>& properties) {
  static int count = 0;
  const fs::path folder = fs::path(scratchFolder()) / ("claims-" + std::to_string(++count));
  std::string conf = "context.properties = {\n";
  for (const auto& [key, value] : properties) conf += "    " + key + " = \"" + value + "\"\n";
  conf += "}\n";
  // pw-play reads client-rt.conf on PipeWire 0.3 and client.conf on later versions.
  for (const char* name : {"client-rt.conf.d", "client.conf.d"}) {
    fs::create_directories(folder / "pipewire" / name);
    std::ofstream(folder / "pipewire" / name / "50-claims.conf") << conf;
  }
  // A stack whose configuration folder is named (PIPEWIRE_CONFIG_DIR) reads fragments from
  // that folder alone: the claims go into a copy of its files.
  const char* stackConfig = std::getenv("PIPEWIRE_CONFIG_DIR");
  if (!stackConfig) return {{"XDG_CONFIG_HOME", folder.string()}};
  // Only regular files at the top level are copied; the fragment folders written above stand
  // beside them in the copy.
  for (const auto& entry : fs::directory_iterator(stackConfig))
    if (entry.is_regular_file()) fs::copy_file(entry.path(), folder / "pipewire" / entry.path().filename());
  return {{"XDG_CONFIG_HOME", folder.string()}, {"PIPEWIRE_CONFIG_DIR", (folder / "pipewire").string()}};
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const Options& options) {
  // execvp wants pointers to writable, null-terminated strings, so the arguments are copied. The
  // pointers lead into this copy, which must not change once they are taken.
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (auto& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  // Made here: a scratch folder first made in the child would never be removed.
  const std::string log = scratchFolder() + "/" + fs::path(argv[0]).filename().string() + ".log";
  pid_ = fork();
  if (pid_ == 0) {
    // The child joins the cgroup before exec, so the program is in it from its first instruction.
    // If the group cannot be joined, the child ends with 126 rather than play from the wrong
    // group.
    if (!options.cgroupProcs.empty()) {
      const int fd = ::open(options.cgroupProcs.c_str(), O_WRONLY);
      const std::string self = std::to_string(getpid());
      if (fd < 0 || ::write(fd, self.data(), self.size()) != static_cast<ssize_t>(self.size())) _exit(126);
      ::close(fd);
    }
    // An entry without a value removes the variable from the child's environment. This happens
    // after the fork, so the test program's own environment stays as it was.
    for (const auto& [name, value] : options.env) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = options.stdoutPath.empty() ? ::open("/dev/null", O_WRONLY)
                                               : ::open(options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Programs of the same name share one log, so it is opened for appending and one run does not
    // erase another's errors.
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err >= 0 ? err : out, 2);
    // Ignored signals and the signal mask survive exec. Without the reset the program could
    // inherit a blocked SIGTERM or SIGINT, and stop() would have to wait for its SIGKILL.
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(pointers[0], pointers.data());
    // Reached only if exec failed. _exit skips the static destructors copied from the parent; a
    // plain exit would remove the scratch folder the parent still uses.
    _exit(127);
  }
}

// Waits for the child to end, about a second at most before SIGKILL is sent, so the process does
// not outlive its object.
BackgroundProcess::~BackgroundProcess() { stop(SIGTERM); }

// Also reaps the child if it has ended. After that the kernel may give the pid to another process,
// so reaped_ keeps later calls from waiting for it or sending it signals. A failed fork left pid_
// at -1 and counts as not running.
bool BackgroundProcess::running() {
  if (reaped_ || pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

// Sends the signal and waits until the child is reaped. Gives false if it had already ended by
// itself, so a caller can tell an early exit from a stop of its own.
bool BackgroundProcess::stop(int signal) {
  if (!running()) return false;
  kill(pid_, signal);
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    // A child that has not ended a second after the signal is killed; the wait after SIGKILL may
    // block because that signal cannot be caught or ignored.
    if (Clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reaped_ = true;
  return true;
}

// Replaces the whole environment set so far, so other variables must be added after this call.
// Returns the object itself to allow tone(440).claiming(...).
PlayerOptions& PlayerOptions::claiming(const std::vector<std::pair<std::string, std::string>>& properties) {
  env = clientClaims(properties);
  return *this;
}

PlayerOptions tone(int frequency) {
  PlayerOptions options;
  options.frequency = frequency;
  return options;
}

// Returns a player only once its output stream runs in the graph, so a test can record or capture
// straight away. If the stream does not show up in time, the process is stopped and the result is
// null, which the caller must check.
std::unique_ptr<BackgroundProcess> startPlayer(const PlayerOptions& options) {
  const std::string file = toneFile(options.frequency, options.channels);
  std::vector<std::string> argv;
  if (options.viaPulse) {
    argv = {"paplay"};
    if (!options.target.empty()) argv.push_back("--device=" + options.target);
  } else {
    argv = {"pw-play"};
    if (!options.target.empty()) argv.insert(argv.end(), {"--target", options.target});
  }
  argv.push_back(file);
  auto player =
      std::make_unique<BackgroundProcess>(argv, BackgroundProcess::Options{options.env, "", options.cgroupProcs});
  if (!waitForRunningStream(player->pid())) {
    player.reset();
    return nullptr;
  }
  return player;
}

// Takes one channel and leaves out its start, where a stream may still be settling: 0.1 s at 48000
// Hz drops 4800 samples. The skip is capped at the length, so a short recording gives an empty
// result instead of an iterator past the end.
std::vector<float> Recording::channel(int index, double skipSeconds, int rate) const {
  auto all = channelOf(samples, channels, index);
  const auto skip = std::min(all.size(), static_cast<std::size_t>(skipSeconds * rate));
  return std::vector<float>(all.begin() + static_cast<std::ptrdiff_t>(skip), all.end());
}

// Records from a node through pw-record into a numbered raw file. It neither fails nor throws if
// the stream does not start or too little arrives: the recording is then short or empty, and the
// caller's checks have to notice.
Recording recordNode(const std::string& target, int channels, double seconds) {
  static int count = 0;
  const std::string path = scratchFolder() + "/record-" + std::to_string(++count) + ".raw";
  std::vector<std::string> argv{
      "pw-record", "--target", target, "--format", "f32", "--rate", "48000", "--channels", std::to_string(channels)};
  // The speakers are a sink, which a recorder can hear only through its monitor; this property
  // asks for that. The arguments go in right after the program name.
  if (target == "test-speakers") argv.insert(argv.begin() + 1, {"-P", "{ stream.capture.sink = true }"});
  argv.push_back("-");
  {
    BackgroundProcess recorder(argv, BackgroundProcess::Options{{}, path, ""});
    // The recording counts from the moment its stream runs.
    waitUntil(
        [&] {
          for (const auto& node : streamNodesOf(pwDump(), recorder.pid()))
            if (node["info"].value("state", "") == "running") return true;
          return false;
        },
        std::chrono::milliseconds(3000));
    // One second of stereo is 48000 * 2 * 4 = 384000 bytes. The wait below allows three seconds
    // beyond the wanted length before it settles for what is there.
    const std::size_t wanted = static_cast<std::size_t>(seconds * 48000) * channels * sizeof(float);
    waitUntil([&] { return fs::exists(path) && fs::file_size(path) >= wanted; },
              std::chrono::milliseconds(static_cast<int>(seconds * 1000) + 3000));
    // The recorder must have ended before the file is read, or the last samples could still be on
    // their way.
    recorder.stop(SIGINT);
  }
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  Recording recording;
  recording.channels = channels;
  recording.samples = floatsOf(bytes);
  return recording;
}

Recording recordSpeakers(double seconds) { return recordNode("test-speakers", 2, seconds); }

// Runs a program found through PATH in a child under the harness's options. The 127 is returned
// only if execvp failed, since a successful exec does not come back.
ChildResult runTool(const std::vector<std::string>& argv, const ChildOptions& options) {
  return runInChild(
      [&](int) {
        std::vector<std::string> args = argv;
        std::vector<char*> pointers;
        for (auto& a : args) pointers.push_back(a.data());
        pointers.push_back(nullptr);
        execvp(pointers[0], pointers.data());
        return 127;
      },
      options);
}

// A snapshot of the graph. Output that is not a JSON array, as when the tool failed, becomes an
// empty array, so callers can loop over it without a check and a polling caller simply tries
// again.
nlohmann::json pwDump() {
  ChildOptions options;
  options.stdinMode = ChildStdin::devNull;
  const auto r = runTool({"pw-dump"}, options);
  auto dump = nlohmann::json::parse(r.out, nullptr, false);
  return dump.is_array() ? dump : nlohmann::json::array();
}

namespace {

bool isType(const nlohmann::json& object, const char* type) {
  return object.value("type", "") == std::string("PipeWire:Interface:") + type;
}

// The result refers into the given object, or to a shared empty object if it has no properties, so
// the object must outlive the reference.
const nlohmann::json& propsOf(const nlohmann::json& object) {
  static const nlohmann::json empty = nlohmann::json::object();
  if (object.contains("info") && object["info"].contains("props")) return object["info"]["props"];
  return empty;
}

// PipeWire properties may arrive as numbers or as text, so both are accepted. Text must be a
// number to its end: "42" gives 42, while "42x" and an empty string give nothing. An absent value
// compares unequal to every pid.
std::optional<long long> numberProp(const nlohmann::json& props, const char* key) {
  if (!props.contains(key)) return std::nullopt;
  const auto& v = props[key];
  if (v.is_number()) return v.get<long long>();
  if (v.is_string()) {
    char* end = nullptr;
    const auto text = v.get<std::string>();
    const long long n = std::strtoll(text.c_str(), &end, 10);
    if (end != text.c_str() && *end == '\0') return n;
  }
  return std::nullopt;
}

}  // namespace

// Finds the streams of a process, either through its client or through a pid on the node itself.
// Both the pid the server saw on the socket and the one the application declares count, since a
// PulseAudio client reaches the graph through another process. The clients are collected in a pass
// of their own because a node may stand before its client in the dump.
std::vector<nlohmann::json> streamNodesOf(const nlohmann::json& dump, pid_t pid) {
  std::vector<long long> clients;
  for (const auto& object : dump) {
    if (!isType(object, "Client")) continue;
    const auto& props = propsOf(object);
    if (numberProp(props, "pipewire.sec.pid") == pid || numberProp(props, "application.process.id") == pid)
      clients.push_back(object.value("id", -1LL));
  }
  std::vector<nlohmann::json> nodes;
  for (const auto& object : dump) {
    if (!isType(object, "Node")) continue;
    const auto& props = propsOf(object);
    const std::string mediaClass = props.value("media.class", "");
    if (!mediaClass.starts_with("Stream/") && mediaClass != kCaptureStreamClass) continue;
    const auto client = numberProp(props, "client.id");
    const bool ofClient = client && std::find(clients.begin(), clients.end(), *client) != clients.end();
    if (ofClient || numberProp(props, "application.process.id") == pid) nodes.push_back(object);
  }
  return nodes;
}

// Waits for a playing stream only; a recording stream of the same process does not count. Each
// poll takes a new dump, and the media class is checked again because streamNodesOf returns other
// classes as well.
bool waitForRunningStream(pid_t pid, std::chrono::milliseconds timeout) {
  return waitUntil(
      [&] {
        for (const auto& node : streamNodesOf(pwDump(), pid))
          if (propsOf(node).value("media.class", "") == "Stream/Output/Audio" &&
              node["info"].value("state", "") == "running")
            return true;
        return false;
      },
      timeout);
}

std::vector<nlohmann::json> tapSinks(const nlohmann::json& dump) {
  std::vector<nlohmann::json> sinks;
  for (const auto& object : dump)
    if (isType(object, "Node") && propsOf(object).value("node.name", "").rfind("com.corvanelle.pro.tap.", 0) == 0)
      sinks.push_back(object);
  return sinks;
}

// Gives the links with either end at one of the nodes. The break lists a link once even if both
// ends match: for nodes 5 and 7, a link from 5 to 7 is one entry.
std::vector<int> linksTouching(const nlohmann::json& dump, const std::vector<int>& nodeIds) {
  std::vector<int> links;
  for (const auto& object : dump) {
    if (!isType(object, "Link") || !object.contains("info")) continue;
    const int out = object["info"].value("output-node-id", -1), in = object["info"].value("input-node-id", -1);
    for (const int id : nodeIds)
      if (id == out || id == in) {
        links.push_back(object.value("id", -1));
        break;
      }
  }
  return links;
}

std::vector<int> idsOf(const std::vector<nlohmann::json>& objects) {
  std::vector<int> ids;
  for (const auto& object : objects) ids.push_back(object.value("id", -1));
  return ids;
}

bool containsId(const nlohmann::json& dump, int id) {
  for (const auto& object : dump)
    if (object.value("id", -1) == id) return true;
  return false;
}

// Gives the key and value pairs that the "default" metadata holds for one subject. A value that is
// not a string is returned as its JSON text, so callers can compare text in both cases.
std::vector<std::pair<std::string, std::string>> defaultMetadataOf(const nlohmann::json& dump, int subject) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& object : dump) {
    if (!isType(object, "Metadata") || object["props"].value("metadata.name", "") != "default") continue;
    if (!object.contains("metadata")) continue;
    for (const auto& entry : object["metadata"]) {
      if (entry.value("subject", -1) != subject) continue;
      const auto& value = entry["value"];
      entries.emplace_back(entry.value("key", ""), value.is_string() ? value.get<std::string>() : value.dump());
    }
  }
  return entries;
}

// Level relative to an RMS of 1: a constant 0.5 gives 10 * log10(0.25), about -6 dB. The tiny
// addend keeps the logarithm finite, so pure silence gives -400, the same as no samples at all.
double rmsDb(const std::vector<float>& samples) {
  if (samples.empty()) return -400;
  double sum = 0;
  for (const float s : samples) sum += static_cast<double>(s) * s;
  return 10 * std::log10(sum / static_cast<double>(samples.size()) + 1e-40);
}

// Estimates the frequency of a single tone from the time between its first and last zero crossing.
// A mix of tones or strong noise adds crossings and spoils the result.
double zeroCrossingFrequency(const std::vector<float>& samples, int rate) {
  double first = -1, last = -1;
  int crossings = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const float a = samples[i - 1], b = samples[i];
    if ((a < 0 && b >= 0) || (a >= 0 && b < 0)) {
      // Places the crossing between the two samples by a straight line: from -0.25 to 0.75 it lies
      // 0.25 of a sample after the first. Whole sample positions would make the estimate coarser.
      const double at = static_cast<double>(i - 1) + (a == b ? 0.0 : a / (a - b));
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  }
  if (crossings < 3 || last <= first) return 0;
  // A period has two crossings, so n crossings span (n - 1) / 2 periods: 481 of them over 0.5 s
  // are 240 periods, or 480 Hz. Fewer than three give 0.
  return (crossings - 1) / 2.0 / ((last - first) / rate);
}

// Measures one frequency among others with the Goertzel recurrence, a Fourier transform for a
// single bin. The Hann window keeps neighbouring tones from leaking into it when the samples do
// not hold whole periods.
double toneLevelDb(const std::vector<float>& samples, int rate, double frequency) {
  const std::size_t n = samples.size();
  if (n < 2) return -400;
  const double w = 2 * std::numbers::pi * frequency / rate;
  const double coefficient = 2 * std::cos(w);
  double s1 = 0, s2 = 0, windowSum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double hann =
        0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n - 1));
    windowSum += hann;
    const double s = samples[i] * hann + coefficient * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  // Dividing by the window's sum undoes its damping, and the factor 2 adds the half of a real tone
  // that lies at the negative frequency. Rounding can push the power just below zero, hence the
  // max before the root.
  const double amplitude = 2 * std::sqrt(std::max(power, 0.0)) / windowSum;
  // The peak is turned into RMS, so a pure tone reads the same here as in rmsDb: amplitude 0.5
  // gives about -9 dB.
  return 20 * std::log10(amplitude / std::numbers::sqrt2 + 1e-20);
}

// Bytes beyond the last whole float are dropped, so 10 bytes give two samples. Copying avoids
// reading floats from an address that may not be aligned for them.
std::vector<float> floatsOf(const std::string& bytes) {
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// Picks every channels-th sample from index on: channel 1 of 2 takes samples 1, 3, 5. The channel
// count must be at least 1, or the loop would not advance.
std::vector<float> channelOf(const std::vector<float>& interleaved, int channels, int index) {
  std::vector<float> samples;
  for (std::size_t i = static_cast<std::size_t>(index); i < interleaved.size(); i += static_cast<std::size_t>(channels))
    samples.push_back(interleaved[i]);
  return samples;
}

// Parses the error output line by line. A line that is not JSON is kept under "unparsed" instead
// of being dropped, so the result has one entry per line and stray output stays visible to the
// test.
std::vector<nlohmann::json> statusLines(const std::string& err) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    lines.push_back(parsed.is_discarded() ? nlohmann::json{{"unparsed", line}} : parsed);
  }
  return lines;
}

// Builds the expected line by hand because tests compare it byte for byte, with field order and
// final newline. Nothing is escaped, so the texts must not need it.
std::string statusLine(const std::string& status, const std::string& message, int pid) {
  return "{\"type\":\"status\",\"status\":\"" + status + "\",\"message\":\"" + message +
         "\",\"pid\":" + std::to_string(pid) + "}\n";
}

// Length of the longest unbroken run of samples below the threshold; one louder sample starts the
// count again. At 48000 Hz a run of 480 samples is 10 ms.
double longestSilenceMs(const std::vector<float>& samples, int rate, float threshold) {
  std::size_t longest = 0, run = 0;
  for (const float s : samples) {
    run = std::fabs(s) < threshold ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return 1000.0 * static_cast<double>(longest) / rate;
}

// Direct children only, and only those started by the process's main thread, since the kernel
// keeps this list per thread. A process that has gone gives an empty list.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> children;
  for (pid_t child; file >> child;) children.push_back(child);
  return children;
}

double cpuSecondsOf(pid_t pid) {
  const auto fields = procStatFields("/proc/" + std::to_string(pid) + "/stat");
  if (fields.size() < 15) return -1;
  // utime and stime: fields 14 and 15.
  const double ticks = std::strtod(fields[13].c_str(), nullptr) + std::strtod(fields[14].c_str(), nullptr);
  // User and system time together, turned from clock ticks into seconds: 250 ticks at 100 a second
  // are 2.5 s.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Finds a process under root by the exact text of its argv[0]. Parents and candidates are
// collected first and the ancestry followed afterwards, because a child may be listed before its
// parent. Root itself matches too if its argv[0] fits; 0 means none was found.
pid_t descendantRunning(pid_t root, const std::string& argv0) {
  std::map<pid_t, pid_t> parents;
  std::vector<pid_t> candidates;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto fields = procStatFields((entry.path() / "stat").string());
    // A process may end between the listing and this read; it then has no fields and is passed
    // over.
    if (fields.size() < 4) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    parents[pid] = static_cast<pid_t>(std::stol(fields[3]));
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string first;
    if (std::getline(cmdline, first, '\0') && first == argv0) candidates.push_back(pid);
  }
  for (const pid_t candidate : candidates)
    for (pid_t at = candidate; at > 1; at = parents.count(at) ? parents[at] : 0)
      if (at == root) return candidate;
  return 0;
}

// Checks the condition before the clock, so it runs at least once even with a timeout of zero. The
// timeout does not interrupt a check, so a slow one, such as a pw-dump, can make the wait longer.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Runs one capture and ends it the requested way once enough audio has arrived. onOutput follows
// the output, notes the statuses and issues the stop; whileRunning carries out the test's own
// actions at the matching moments. The two meet in Shared, under its lock, and the stop waits
// until those actions are done.
CaptureResult runCapture(const CaptureRequest& request) {
  struct Shared {
    std::mutex lock;
    bool waiting = false, capturing = false, sideDone = false;
  };
  auto shared = std::make_shared<Shared>();
  const bool hasSide = request.whileCapturing || request.whileWaiting;
  if (!hasSide) shared->sideDone = true;

  const std::size_t frameBytes = sizeof(float) * static_cast<std::size_t>(request.channels);
  // Two seconds of stereo at 48000 Hz are 96000 frames of 8 bytes, or 768000 bytes.
  const std::size_t wanted = static_cast<std::size_t>(request.seconds * request.rate) * frameBytes;
  std::optional<Clock::time_point> capturingAt, stopAt;
  std::size_t outAtCapturing = 0;
  std::vector<std::pair<double, double>> arrivals;  // seconds since "capturing", bytes
  bool stopRequested = false;

  ChildOptions options;
  options.env = request.env;
  options.timeout = request.timeout;
  options.whileRunning = [&](int pid) {
    if (!hasSide) return;
    const auto deadline = Clock::now() + request.timeout;
    const auto waitFor = [&](auto seen) {
      for (;;) {
        {
          std::lock_guard guard(shared->lock);
          if (seen()) return true;
        }
        // Gives up when the program has ended or the time is over, so a capture that does not
        // reach the awaited status cannot hold this callback for good.
        if (Clock::now() > deadline || isZombieOrGone(pid)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    };
    // "capturing" is accepted here as well, since a program that finds its stream at once may pass
    // the waiting state too quickly to be seen or skip it.
    if (request.whileWaiting && waitFor([&] { return shared->waiting || shared->capturing; })) {
      request.whileWaiting(pid);
    }
    if (request.whileCapturing && waitFor([&] { return shared->capturing; })) request.whileCapturing(pid);
    std::lock_guard guard(shared->lock);
    shared->sideDone = true;
  };
  // Changed while the child runs: the harness reads it after every piece of output.
  ChildOptions* live = &options;
  options.onOutput = [&](ChildControl& child, const ChildResult& soFar) {
    const auto now = Clock::now();
    bool sideDone = false;
    {
      std::lock_guard guard(shared->lock);
      // The search covers all error output so far, so a status that arrives split over two reads
      // is still found.
      if (!shared->waiting && soFar.err.find("\"status\":\"waiting\"") != std::string::npos) shared->waiting = true;
      if (!shared->capturing && soFar.err.find("\"status\":\"capturing\"") != std::string::npos) {
        shared->capturing = true;
        capturingAt = now;
        // Only bytes after this point count towards the wanted length.
        outAtCapturing = soFar.out.size();
      }
      sideDone = shared->sideDone;
    }
    if (!capturingAt || stopRequested) return;
    // Each entry holds the running total of bytes, not the size of the piece, so the slope over
    // time is the data rate.
    arrivals.emplace_back(secondsBetween(*capturingAt, now), static_cast<double>(soFar.out.size()));
    if (!sideDone || soFar.out.size() - outAtCapturing < wanted) return;
    stopRequested = true;
    stopAt = now;
    const auto signalProgram = [&](int sig) {
      // Under a wrapper the direct child is the wrapper, so the program is looked up among its
      // descendants and signalled itself. If it is not found, the signal goes to the child.
      const pid_t program = request.wrapper.empty() ? 0 : descendantRunning(child.pid, CAT_BINARY_PATH);
      kill(program > 0 ? program : child.pid, sig);
    };
    switch (request.stopBy) {
      case StopBy::stdinEof: child.closeStdin(); break;
      case StopBy::sigint: signalProgram(SIGINT); break;
      case StopBy::sigterm: signalProgram(SIGTERM); break;
      case StopBy::sigkill: signalProgram(SIGKILL); break;
      // The limit is set to what has already arrived, so the harness closes its reading end now
      // and the program meets a closed pipe.
      case StopBy::closeReader: live->closeStdoutAfter = soFar.out.size(); break;
    }
  };

  CaptureResult result;
  if (request.wrapper.empty()) {
    result.child = runProgram(request.args, options);
  } else {
    std::vector<std::string> argv = request.wrapper;
    argv.push_back(CAT_BINARY_PATH);
    argv.insert(argv.end(), request.args.begin(), request.args.end());
    result.child = runTool(argv, options);
  }
  const auto end = Clock::now();
  result.statuses = statusLines(result.child.err);
  // True only if the stop was issued here. A program that timed out or ended by itself before that
  // leaves it false, which is why tests check it before they look at the audio.
  result.stopped = stopRequested;
  result.endedAt = end;
  if (capturingAt) result.capturingAt = *capturingAt;
  result.arrivals = arrivals;
  if (stopAt) result.stopToEndMs = secondsBetween(*stopAt, end) * 1000;
  // Cuts a partial frame at the end, which a kill can leave: with 8-byte frames, 20 bytes become
  // 16.
  result.pcm = result.child.out.substr(0, result.child.out.size() / frameBytes * frameBytes);

  // Least squares over the arrivals, leaving out the start-up.
  double n = 0, st = 0, sb = 0, stt = 0, stb = 0;
  for (const auto& [t, bytes] : arrivals) {
    if (t < 0.3) continue;
    n += 1;
    st += t;
    sb += bytes;
    stt += t * t;
    stb += t * bytes;
  }
  // The slope of bytes over time. Totals of 10, 20 and 30 at 1, 2 and 3 s give (3 * 140 - 6 * 60)
  // / (3 * 14 - 6 * 6) = 10 a second. Fewer than three arrivals, or all at the same time, fix no
  // slope and leave the field as it was.
  if (n >= 3 && n * stt - st * st > 0) result.bytesPerSecond = (n * stb - st * sb) / (n * stt - st * st);
  return result;
}

void GraphTest::SetUp() {
  ASSERT_TRUE(useGraphEnvironment()) << "no private graph: run through ctest (its fixture starts one) or run "
                                        "scripts/pipewire-start.sh "
                                     << graphEnvFile() << " first";
  ChildOptions options;
  options.stdinMode = ChildStdin::devNull;
  options.timeout = std::chrono::milliseconds(5000);
  // An earlier test may have brought a daemon down (that test failed for it); this one gets
  // its daemons back (or a fresh graph) rather than failing too.
  for (const char* daemon : {"pipewire", "wireplumber", "pipewire-pulse"}) {
    if (!isZombieOrGone(graphDaemonPid(daemon))) continue;
    std::cerr << "The private graph's " << daemon << " has died; starting it again\n";
    // Restoring is tried first; only if it fails is a fresh graph started, which takes the longer
    // timeout. Either way the loop ends, as one repair is meant for all the daemons.
    if (restoreGraph()) break;
    options.timeout = std::chrono::milliseconds(30000);
    std::vector<std::string> start{"bash", CAT_E2E_PIPEWIRE_START};
    if (!stackPrefix().empty()) start.insert(start.end(), {"--stack", stackPrefix()});
    start.push_back(graphEnvFile());
    ASSERT_EQ(runTool(start, options).exitStatus, 0);
    // Reads the file directly because useGraphEnvironment would return its remembered result and
    // leave the old graph's variables in place.
    ASSERT_TRUE(loadGraphEnvironment());
    break;
  }
  // A process can be alive and yet hang, so the server is asked for its core object, id 0, under
  // the timeout set above.
  ASSERT_EQ(runTool({"pw-cli", "info", "0"}, options).exitStatus, 0) << "the private graph does not answer";
}

void expectGraphDaemonsAlive() {
  for (const char* daemon : {"pipewire", "wireplumber", "pipewire-pulse"})
    EXPECT_FALSE(isZombieOrGone(graphDaemonPid(daemon))) << daemon << " of the private graph died";
}

void GraphTest::TearDown() {
  expectGraphDaemonsAlive();
  // A capture's sink goes with its connection; give the server a moment to see it go.
  const bool gone = waitUntil([] { return tapSinks(pwDump()).empty(); }, std::chrono::milliseconds(1000));
  EXPECT_TRUE(gone) << "a tap sink outlived its capture";
}

// Checks one dump for tap sinks, streams and clients of the ended program. There is no waiting
// here, so the caller must have given the server time to notice the end.
void expectNothingOfTheProgramLeft(pid_t toolPid) {
  const auto dump = pwDump();
  EXPECT_TRUE(tapSinks(dump).empty()) << "a tap sink outlived its capture";
  const auto nodes = streamNodesOf(dump, toolPid);
  EXPECT_TRUE(nodes.empty()) << nodes.size() << " stream nodes of the program left";
  for (const auto& object : dump) {
    if (!isType(object, "Client")) continue;
    EXPECT_NE(numberProp(propsOf(object), "pipewire.sec.pid"), toolPid) << "a client of the program is left";
  }
}

// Checks a capture of a single tone for frequency within 1 % and level within 1 dB; at 440 Hz that
// allows 4.4 Hz. It needs more than a quarter second, 12000 samples at 48000 Hz. Failing that ends
// only this function, and the calling test goes on.
void expectTone(const std::vector<float>& samples, int rate, double frequency, double referenceDb,
                const std::string& what) {
  ASSERT_GT(samples.size(), static_cast<std::size_t>(rate / 4)) << what << ": too few samples";
  const double measured = zeroCrossingFrequency(samples, rate), level = rmsDb(samples);
  EXPECT_NEAR(measured, frequency, frequency * 0.01) << what << ": frequency";
  EXPECT_NEAR(level, referenceDb, 1.0) << what << ": level (dB)";
  testing::Test::RecordProperty(what + ": Hz", std::to_string(measured));
  testing::Test::RecordProperty(what + ": dB against the reference", std::to_string(level - referenceDb));
}

// Takes one channel of the captured audio without its first skipSeconds: 0.8 s at 48000 Hz drops
// 38400 samples. A shorter capture gives an empty result.
std::vector<float> capturedChannel(const CaptureResult& capture, int channels, int index, int rate,
                                   double skipSeconds) {
  auto samples = channelOf(floatsOf(capture.pcm), channels, index);
  const auto skip = std::min(samples.size(), static_cast<std::size_t>(skipSeconds * rate));
  return std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(skip), samples.end());
}

// Measures the tone in consecutive blocks, so a dropout spoils single blocks and not the whole
// figure. At 48000 Hz and 20 blocks a second a block has 2400 samples; 10000 samples give four
// blocks and the last 400 are left out.
std::vector<double> blockToneLevelsDb(const std::vector<float>& samples, int rate, double frequency,
                                      int blocksPerSecond) {
  const auto block = static_cast<std::size_t>(rate / blocksPerSecond);
  std::vector<double> levels;
  for (std::size_t at = 0; block > 0 && at + block <= samples.size(); at += block)
    levels.push_back(toneLevelDb(std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                                    samples.begin() + static_cast<std::ptrdiff_t>(at + block)),
                                 rate, frequency));
  return levels;
}

double medianToneLevelDb(const std::vector<float>& samples, int rate, double frequency) {
  auto levels = blockToneLevelsDb(samples, rate, frequency);
  if (levels.empty()) return -200;
  // Only the middle element has to be in its sorted place, so a full sort is not needed. For an
  // even count it is the upper of the two middle levels: of four, the third smallest.
  std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2), levels.end());
  return levels[levels.size() / 2];
}
