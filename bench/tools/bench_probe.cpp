// Measuring side of bench/compare_with_reference.sh. It starts the commands it compares
// itself, reads their standard output as it arrives and times what it sees, so that the
// figures are what a host reading the pipe would see.
//
//   bench_probe cpu   --seconds S --warmup W --rounds R --daemon PID --quantum Q --player PATH [--level HZ]...
//                     :: CMD... [:: CMD...]
//   bench_probe click --count N --interval-ms I [--settle-ms M] --player PATH :: CMD... [:: CMD...]
//   bench_probe stop  --runs N --how eof|term --player PATH :: CMD...
//   bench_probe list  --runs N [--budget S] :: CMD... [:: CMD...]
//   bench_probe start --runs N [--budget S] :: CAPTURE... [:: CMD...]
//   bench_probe deliver --seconds S --runs N --player PATH :: CAPTURE...
//
// The player (bench/tools/click_player) is started first; "{PLAYER}" in a command stands
// for its pid and "{SERIAL}" for the object.serial of its stream node. With cpu --players N,
// N players play the same, and "{PLAYER2}" stands for the second one's pid. Commands of cpu,
// click and stop are readers of the PCM stream: 32-bit float samples on stdout (--rate,
// default 48000 Hz, and --channels, default 2). Their standard error goes to the folder
// given by --log (default: discarded).
//
// cpu:   with the player alone, the daemon's CPU time over S seconds (the baseline); then
//        each reader in turn, alone, after W seconds of warm-up: over S seconds its CPU
//        time, the daemon's, the bytes it delivered and its context switches (voluntary
//        and not, every thread), R rounds in turn, summed. CPU time is the run time that
//        the scheduler keeps for every thread (/proc/PID/task/*/schedstat); the reader's
//        cost is its own CPU plus what the daemon spent beyond the baseline, per second of
//        audio delivered, the part of its own on real-time threads also on its own;
//        wake-ups per quantum are its voluntary context switches over
//        the graph cycles of the window (Q frames each), preemptions its involuntary ones.
//        With --level, also the amplitude of each such frequency in the reader's first
//        channel over its windows (Hann-windowed, dB full scale, averaged in power).
// click: the player plays silence and, N times, a click; for each reader the time from the
//        start of the graph cycle that carried the click to the arrival of the first read
//        that holds a sample above 0.1. With --settle-ms, the readers start that long after
//        the player.
// stop:  time from closing the reader's stdin (eof) or sending SIGTERM (term) to its exit,
//        once it is streaming.
// list:  wall time of each command, from fork to exit, its stdout read through a pipe;
//        the commands take turns, N rounds, or fewer once the rounds have taken S seconds.
// start: like list, but the first command is a capture, timed from fork to its
//        "capturing" status line on stderr and then stopped by closing its stdin.
// deliver: the capture, N runs while the player plays: S seconds after its "capturing"
//        status line its stdin is closed; what it wrote on stdout until it ended, in
//        seconds of audio, and how much of that carries sound (10 ms windows with a sample
//        above -60 dBFS: the player's tone, where it plays one).
// Output: one line per figure, "name key=value ...".
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Ns = std::int64_t;

Ns nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Ns{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_probe: %s\n", what.c_str());
  std::exit(70);
}

struct Options {
  std::string mode;
  double seconds = 10;
  double warmup = 1;
  int count = 10;
  int intervalMs = 300;
  int settleMs = 0;
  int runs = 10;
  int rounds = 1;
  double budget = 1e9;
  pid_t daemon = 0;
  int quantum = 1024;
  int rate = 48000;
  int channels = 2;
  std::string how = "eof";
  std::string player;
  std::vector<std::string> playerArgs;
  int players = 1;
  std::vector<int> otherPlayerPids;  // of the players beyond the first, once started
  std::string logDir;
  std::vector<double> levelsHz;
  std::vector<std::vector<std::string>> commands;
};

Options parse(int argc, char** argv) {
  Options o;
  if (argc < 2) fail("usage: bench_probe cpu|click|stop|list|start [options] :: CMD... [:: CMD...]");
  o.mode = argv[1];
  int i = 2;
  for (; i < argc && std::string(argv[i]) != "::"; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) fail("option without value: " + a);
    const std::string v = argv[++i];
    if (a == "--seconds")
      o.seconds = std::atof(v.c_str());
    else if (a == "--warmup")
      o.warmup = std::atof(v.c_str());
    else if (a == "--count")
      o.count = std::atoi(v.c_str());
    else if (a == "--interval-ms")
      o.intervalMs = std::atoi(v.c_str());
    else if (a == "--settle-ms")
      o.settleMs = std::atoi(v.c_str());
    else if (a == "--runs")
      o.runs = std::atoi(v.c_str());
    else if (a == "--rounds")
      o.rounds = std::max(1, std::atoi(v.c_str()));
    else if (a == "--budget")
      o.budget = std::atof(v.c_str());
    else if (a == "--daemon")
      o.daemon = std::atoi(v.c_str());
    else if (a == "--quantum")
      o.quantum = std::atoi(v.c_str());
    else if (a == "--rate")
      o.rate = std::atoi(v.c_str());
    else if (a == "--channels")
      o.channels = std::atoi(v.c_str());
    else if (a == "--how")
      o.how = v;
    else if (a == "--player")
      o.player = v;
    else if (a == "--player-arg")
      o.playerArgs.push_back(v);
    else if (a == "--players")
      o.players = std::max(1, std::atoi(v.c_str()));
    else if (a == "--log")
      o.logDir = v;
    else if (a == "--level")
      o.levelsHz.push_back(std::atof(v.c_str()));
    else
      fail("unknown option " + a);
  }
  for (; i < argc; ++i) {
    if (std::string(argv[i]) == "::")
      o.commands.emplace_back();
    else
      o.commands.back().push_back(argv[i]);
  }
  if (o.commands.empty() || o.commands.front().empty()) fail("no command after ::");
  return o;
}

struct Child {
  pid_t pid = -1;
  int in = -1;   // write end of its stdin, -1 when closed
  int out = -1;  // read end of its stdout, -1 at end of file
  int err = -1;  // read end of its stderr when piped, -1 otherwise
  int pidfd = -1;
  std::string name;
};

void setCloexec(int fd) { fcntl(fd, F_SETFD, FD_CLOEXEC); }

// The children alive now, so that a probe told to stop ends them too (0 = free slot).
volatile pid_t gChildren[16] = {};

void remember(pid_t pid, pid_t was) {
  for (auto& slot : gChildren)
    if (slot == was) {
      slot = pid;
      return;
    }
}

extern "C" void onStopSignal(int) {
  for (const auto& slot : gChildren)
    if (slot > 0) kill(slot, SIGTERM);
  _exit(130);
}

// Starts argv with stdin and stdout on pipes and stderr to errPath ("" = /dev/null), or
// on a pipe too when pipeErr is set.
Child spawn(const std::vector<std::string>& args, const std::string& errPath, bool pipeErr = false) {
  int in[2], out[2], errPipe[2] = {-1, -1};
  if (pipe(in) != 0 || pipe(out) != 0 || (pipeErr && pipe(errPipe) != 0)) fail("pipe");
  for (int fd : {in[0], in[1], out[0], out[1], errPipe[0], errPipe[1]})
    if (fd >= 0) setCloexec(fd);
  const pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    const int err = pipeErr
                        ? errPipe[1]
                        : open(errPath.empty() ? "/dev/null" : errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (err >= 0) dup2(err, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "bench_probe: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  remember(pid, 0);
  close(in[0]);
  close(out[1]);
  if (pipeErr) close(errPipe[1]);
  Child c;
  c.pid = pid;
  c.in = in[1];
  c.out = out[0];
  c.err = errPipe[0];
  c.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (c.pidfd < 0) fail("pidfd_open");
  c.name = args.front();
  return c;
}

void closeIn(Child& c) {
  if (c.in >= 0) close(c.in);
  c.in = -1;
}

struct Exit {
  int status = -1;  // exit status, or 128 + signal
  Ns cpuNs = 0;     // whole life, from wait4
};

Exit reap(Child& c) {
  int status = 0;
  rusage ru{};
  if (wait4(c.pid, &status, 0, &ru) != c.pid) fail("wait4");
  remember(0, c.pid);
  for (int fd : {c.out, c.err, c.pidfd})
    if (fd >= 0) close(fd);
  closeIn(c);
  c.out = c.err = c.pidfd = -1;
  Exit e;
  e.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  e.cpuNs = (Ns{ru.ru_utime.tv_sec} + ru.ru_stime.tv_sec) * 1000000000 +
            (Ns{ru.ru_utime.tv_usec} + ru.ru_stime.tv_usec) * 1000;
  return e;
}

// True when the child has ended within timeoutMs.
bool exitsWithin(const Child& c, int timeoutMs) {
  pollfd p{c.pidfd, POLLIN, 0};
  return poll(&p, 1, timeoutMs) > 0;
}

std::string readFile(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

// Whether a thread's /proc stat line names a real-time policy: its 41st field, counted
// after the name in parentheses (which may hold anything but ends at the last ')').
bool isRealtime(const std::string& stat) {
  const auto end = stat.rfind(')');
  if (end == std::string::npos) return false;
  std::istringstream fields(stat.substr(end + 1));
  std::string field;
  for (int i = 3; i <= 41 && fields >> field; ++i)
    if (i == 41) return field == "1" || field == "2";  // SCHED_FIFO, SCHED_RR
  return false;
}

// CPU time of the process's living threads, in ns: the scheduler's own sum of each thread's
// run time (the first field of its schedstat), which counts in ns where utime and stime
// count in clock ticks. Every process measured keeps its threads through a window. The part
// of it spent on real-time threads (SCHED_FIFO or SCHED_RR: PipeWire's data thread, which
// runs a client's nodes unless a node runs on the main loop) goes to realtimeNs as well.
Ns processCpuNs(pid_t pid, Ns* realtimeNs = nullptr) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) fail("cannot read " + tasks);
  Ns sum = 0;
  if (realtimeNs != nullptr) *realtimeNs = 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + e->d_name;
    const auto ns = static_cast<Ns>(std::atoll(readFile(task + "/schedstat").c_str()));
    sum += ns;
    if (realtimeNs != nullptr && isRealtime(readFile(task + "/stat"))) *realtimeNs += ns;
  }
  closedir(dir);
  return sum;
}

// Context switches summed over the process's living threads: voluntary ones (the thread
// slept and was woken: its wake-ups) and involuntary ones (it was preempted).
struct Switches {
  std::int64_t voluntary = 0;
  std::int64_t involuntary = 0;
};

Switches contextSwitches(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  Switches sum;
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return sum;
  const auto count = [](const std::string& status, const std::string& key) -> std::int64_t {
    const auto at = status.find("\n" + key);
    return at == std::string::npos ? 0 : std::atoll(status.c_str() + at + 1 + key.size());
  };
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string status = readFile(tasks + "/" + e->d_name + "/status");
    sum.voluntary += count(status, "voluntary_ctxt_switches:");
    sum.involuntary += count(status, "nonvoluntary_ctxt_switches:");
  }
  closedir(dir);
  return sum;
}

std::string logPath(const Options& o, const std::string& label) {
  return o.logDir.empty() ? "" : o.logDir + "/" + label + ".stderr";
}

// The player, started and streaming; its pid stands in for {PLAYER}.
struct Player {
  Child child;
  long long serial = -1;  // of its stream node
  std::string pending;    // its stdout not yet split into lines

  // Reads what its stdout holds now; false at end of file.
  bool feed() {
    char buf[256];
    const ssize_t n = read(child.out, buf, sizeof(buf));
    if (n <= 0) {
      close(child.out);
      child.out = -1;
      return false;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // One complete line, or "" when none has arrived yet.
  std::string takeLine() {
    const auto nl = pending.find('\n');
    if (nl == std::string::npos) return "";
    std::string l = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    return l;
  }

  // Waits at most timeoutMs for one line.
  std::string readLine(int timeoutMs) {
    const Ns deadline = nowNs() + Ns{timeoutMs} * 1000000;
    for (;;) {
      std::string l = takeLine();
      if (!l.empty()) return l;
      const Ns left = deadline - nowNs();
      if (left <= 0 || child.out < 0) return "";
      pollfd p{child.out, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left / 1000000) + 1) > 0 && !feed()) return "";
    }
  }
};

Player startPlayer(const Options& o) {
  if (o.player.empty()) fail("--player is needed");
  std::vector<std::string> args{o.player};
  args.insert(args.end(), o.playerArgs.begin(), o.playerArgs.end());
  Player p;
  p.child = spawn(args, logPath(o, "player"));
  const std::string ready = p.readLine(10000);
  int pid = 0;
  if (std::sscanf(ready.c_str(), "ready %d %lld", &pid, &p.serial) != 2) fail("the player did not start (see its log)");
  return p;
}

void stopPlayer(Player& p) {
  closeIn(p.child);
  if (!exitsWithin(p.child, 3000)) kill(p.child.pid, SIGKILL);
  const Exit e = reap(p.child);
  if (e.status != 0) std::fprintf(stderr, "bench_probe: the player ended with status %d\n", e.status);
}

std::vector<std::string> withPlayer(std::vector<std::string> args, const Player& player,
                                    const std::vector<int>& others = {}) {
  for (auto& a : args) {
    if (a == "{PLAYER}") a = std::to_string(player.child.pid);
    if (a == "{SERIAL}") a = std::to_string(player.serial);
    if (a == "{PLAYER2}" && !others.empty()) a = std::to_string(others.front());
  }
  return args;
}

// A reader of a PCM stream: what arrived, and when.
struct Reader {
  Child child;
  std::int64_t bytes = 0;
  Ns firstByteNs = 0;
  // Click detection: armed for click number `armedFor` until a loud sample arrives.
  int armedFor = -1;
  std::vector<Ns> detectedNs;
  std::string carry;  // bytes of an incomplete sample
  // While kept: the first channel of every frame, for the levels of --level.
  int channels = 1;
  bool keep = false;
  std::int64_t samplesSeen = 0;
  std::vector<float> kept;
};

constexpr float kClickThreshold = 0.1f;

void consume(Reader& r, const char* data, std::size_t n, Ns at) {
  if (r.bytes == 0 && n > 0) r.firstByteNs = at;
  r.bytes += static_cast<std::int64_t>(n);
  // Samples are looked at whole, however the pipe splits them.
  r.carry.append(data, n);
  const std::size_t whole = r.carry.size() / sizeof(float) * sizeof(float);
  for (std::size_t off = 0; off < whole; off += sizeof(float), ++r.samplesSeen) {
    if (!r.keep || r.samplesSeen % r.channels != 0) continue;
    float v;
    std::memcpy(&v, r.carry.data() + off, sizeof v);
    r.kept.push_back(v);
  }
  for (std::size_t off = 0; r.armedFor >= 0 && off < whole; off += sizeof(float)) {
    float v;
    std::memcpy(&v, r.carry.data() + off, sizeof v);
    if (std::fabs(v) > kClickThreshold) {
      if (static_cast<int>(r.detectedNs.size()) <= r.armedFor) r.detectedNs.resize(r.armedFor + 1, 0);
      r.detectedNs[r.armedFor] = at;
      r.armedFor = -1;
    }
  }
  r.carry.erase(0, whole);
}

// Reads whatever the readers have for up to untilNs; the player's stdout, when given, is
// watched too and its lines handed to onPlayerLine.
template <typename OnLine>
void pump(std::vector<Reader>& readers, Player* player, Ns untilNs, OnLine onPlayerLine) {
  static char buf[1 << 16];
  for (;;) {
    const Ns left = untilNs - nowNs();
    if (left <= 0) return;
    std::vector<pollfd> fds;
    for (auto& r : readers) fds.push_back({r.child.out, POLLIN, 0});
    if (player != nullptr) fds.push_back({player->child.out, POLLIN, 0});
    const int timeout = static_cast<int>(std::min<Ns>(left / 1000000 + 1, 50));
    if (poll(fds.data(), fds.size(), timeout) <= 0) continue;
    const Ns at = nowNs();
    for (std::size_t i = 0; i < readers.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        consume(readers[i], buf, static_cast<std::size_t>(n), at);
      } else {
        close(readers[i].child.out);
        readers[i].child.out = -1;
      }
    }
    if (player != nullptr && fds.back().fd >= 0 && fds.back().revents != 0 && player->feed()) {
      for (std::string l = player->takeLine(); !l.empty(); l = player->takeLine()) onPlayerLine(l);
    }
  }
}

void pump(std::vector<Reader>& readers, Ns untilNs) {
  pump(readers, nullptr, untilNs, [](const std::string&) {});
}

std::vector<Reader> startReaders(const Options& o, const Player& player) {
  std::vector<Reader> readers;
  for (std::size_t i = 0; i < o.commands.size(); ++i) {
    Reader r;
    r.channels = o.channels;
    r.child =
        spawn(withPlayer(o.commands[i], player, o.otherPlayerPids), logPath(o, o.mode + "-reader" + std::to_string(i)));
    readers.push_back(std::move(r));
  }
  // Every reader must be streaming before anything is measured.
  const Ns deadline = nowNs() + Ns{10} * 1000000000;
  while (nowNs() < deadline) {
    bool all = true;
    for (auto& r : readers) all = all && r.bytes > 0;
    if (all) break;
    pump(readers, nowNs() + 20000000);
  }
  for (std::size_t i = 0; i < readers.size(); ++i)
    if (readers[i].bytes == 0) fail("reader " + std::to_string(i) + " (" + readers[i].child.name + ") wrote nothing");
  return readers;
}

// Ends each reader as a host would (stdin closed, then SIGTERM) and reaps it.
std::vector<Exit> stopReaders(std::vector<Reader>& readers) {
  std::vector<Exit> exits;
  for (auto& r : readers) {
    closeIn(r.child);
    kill(r.child.pid, SIGTERM);
  }
  pump(readers, nowNs() + 300000000);
  for (auto& r : readers) {
    if (!exitsWithin(r.child, 3000)) {
      std::fprintf(stderr, "bench_probe: %s did not stop; killed\n", r.child.name.c_str());
      kill(r.child.pid, SIGKILL);
    }
    exits.push_back(reap(r.child));
  }
  return exits;
}

Ns median(std::vector<Ns> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The amplitude of a sine of hz in the samples, Hann-windowed, squared: a tone far from hz
// leaks nothing measurable into it.
double squaredAmplitude(const std::vector<float>& samples, int rate, double hz) {
  if (samples.size() < 2) return 0.0;
  const double n = double(samples.size());
  double re = 0.0;
  double im = 0.0;
  double weight = 0.0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / (n - 1.0));
    const double phase = 2.0 * M_PI * hz * double(i) / rate;
    re += w * samples[i] * std::cos(phase);
    im -= w * samples[i] * std::sin(phase);
    weight += w;
  }
  const double amplitude = 2.0 * std::hypot(re, im) / weight;
  return amplitude * amplitude;
}

// What a window of S seconds cost: CPU of the reader and of the daemon, in ns.
struct Window {
  Ns wallNs = 0;
  Ns readerCpuNs = 0;
  Ns readerRealtimeNs = 0;  // of readerCpuNs, on its real-time threads
  Ns daemonCpuNs = 0;
  std::int64_t bytes = 0;
  Switches switches;
  std::vector<double> squaredAmplitudes;  // one for each --level
};

// Reads the readers (none for the baseline) for o.seconds and takes what that cost.
Window measureWindow(const Options& o, std::vector<Reader>& readers) {
  const pid_t reader = readers.empty() ? 0 : readers.front().child.pid;
  const std::int64_t bytes0 = readers.empty() ? 0 : readers.front().bytes;
  const Ns daemon0 = processCpuNs(o.daemon);
  Ns realtime0 = 0;
  const Ns reader0 = reader != 0 ? processCpuNs(reader, &realtime0) : 0;
  const Switches switches0 = reader != 0 ? contextSwitches(reader) : Switches{};
  if (!readers.empty()) {
    readers.front().keep = !o.levelsHz.empty();
    readers.front().kept.clear();
  }
  const Ns t0 = nowNs();
  if (readers.empty())
    usleep(static_cast<useconds_t>(o.seconds * 1e6));
  else
    pump(readers, t0 + static_cast<Ns>(o.seconds * 1e9));
  Window w;
  w.wallNs = nowNs() - t0;
  if (!readers.empty()) {
    readers.front().keep = false;
    for (const double hz : o.levelsHz)
      w.squaredAmplitudes.push_back(squaredAmplitude(readers.front().kept, o.rate, hz));
  }
  w.daemonCpuNs = processCpuNs(o.daemon) - daemon0;
  if (reader != 0) {
    Ns realtime1 = 0;
    w.readerCpuNs = processCpuNs(reader, &realtime1) - reader0;
    w.readerRealtimeNs = realtime1 - realtime0;
    const Switches switches1 = contextSwitches(reader);
    w.switches = {switches1.voluntary - switches0.voluntary, switches1.involuntary - switches0.involuntary};
    w.bytes = readers.front().bytes - bytes0;
  }
  return w;
}

// " level_<hz>_db=<dB full scale>" for each --level.
std::string levelFields(const Options& o, const Window& w) {
  std::string fields;
  char one[96];
  for (std::size_t l = 0; l < o.levelsHz.size() && l < w.squaredAmplitudes.size(); ++l) {
    std::snprintf(one, sizeof one, " level_%.0f_db=%.1f", o.levelsHz[l],
                  10.0 * std::log10(std::max(w.squaredAmplitudes[l], 1e-30)));
    fields += one;
  }
  return fields;
}

int runCpu(const Options& given) {
  Options o = given;
  if (o.daemon <= 0) fail("--daemon is needed");
  Player player = startPlayer(o);
  std::vector<Player> others;
  for (int k = 1; k < o.players; ++k) {
    others.push_back(startPlayer(o));
    o.otherPlayerPids.push_back(others.back().child.pid);
  }
  usleep(static_cast<useconds_t>(o.warmup * 1e6));
  // Each round measures the player alone and then every reader in turn, so that a change of
  // the machine's load while the rounds run falls on all of them alike.
  struct Sum {
    Window w;
    double daemonExtraNs = 0;
    int status = 0;
  };
  Window base;
  std::vector<Sum> sums(o.commands.size());
  for (int round = 0; round < o.rounds; ++round) {
    std::vector<Reader> none;
    const Window b = measureWindow(o, none);
    base.wallNs += b.wallNs;
    base.daemonCpuNs += b.daemonCpuNs;
    const double baseRate = double(b.daemonCpuNs) / double(b.wallNs);  // daemon ns per ns, player alone
    for (std::size_t i = 0; i < o.commands.size(); ++i) {
      Options one = o;
      one.commands = {o.commands[i]};
      std::vector<Reader> readers = startReaders(one, player);
      pump(readers, nowNs() + static_cast<Ns>(o.warmup * 1e9));
      const Window w = measureWindow(o, readers);
      const std::vector<Exit> exits = stopReaders(readers);
      Sum& sum = sums[i];
      sum.w.wallNs += w.wallNs;
      sum.w.readerCpuNs += w.readerCpuNs;
      sum.w.readerRealtimeNs += w.readerRealtimeNs;
      sum.w.daemonCpuNs += w.daemonCpuNs;
      sum.w.bytes += w.bytes;
      sum.w.switches.voluntary += w.switches.voluntary;
      sum.w.switches.involuntary += w.switches.involuntary;
      sum.daemonExtraNs += double(w.daemonCpuNs) - baseRate * double(w.wallNs);
      sum.w.squaredAmplitudes.resize(w.squaredAmplitudes.size());
      for (std::size_t l = 0; l < w.squaredAmplitudes.size(); ++l)
        sum.w.squaredAmplitudes[l] += w.squaredAmplitudes[l] / o.rounds;
      if (sum.status == 0) sum.status = exits[0].status;
    }
  }
  std::printf("cpu baseline rounds=%d wall_ns=%lld daemon_cpu_ns=%lld daemon_ms_per_s=%.3f\n", o.rounds,
              static_cast<long long>(base.wallNs), static_cast<long long>(base.daemonCpuNs),
              double(base.daemonCpuNs) / double(base.wallNs) * 1e3);
  const double bytesPerSecond = double(o.rate) * o.channels * sizeof(float);
  for (std::size_t i = 0; i < sums.size(); ++i) {
    const Window& w = sums[i].w;
    const double audioSeconds = double(w.bytes) / bytesPerSecond;
    const double daemonExtraNs = sums[i].daemonExtraNs;
    const double quanta = double(w.wallNs) / 1e9 * o.rate / o.quantum;
    std::printf(
        "cpu reader=%zu wall_ns=%lld cpu_ns=%lld daemon_cpu_ns=%lld bytes=%lld own_ms_per_s=%.3f "
        "realtime_ms_per_s=%.3f daemon_extra_ms_per_s=%.3f total_ms_per_s=%.3f wakeups_per_quantum=%.3f "
        "preemptions_per_quantum=%.3f exit=%d%s\n",
        i, static_cast<long long>(w.wallNs), static_cast<long long>(w.readerCpuNs),
        static_cast<long long>(w.daemonCpuNs), static_cast<long long>(w.bytes),
        double(w.readerCpuNs) / 1e6 / audioSeconds, double(w.readerRealtimeNs) / 1e6 / audioSeconds,
        daemonExtraNs / 1e6 / audioSeconds, (double(w.readerCpuNs) + daemonExtraNs) / 1e6 / audioSeconds,
        double(w.switches.voluntary) / quanta, double(w.switches.involuntary) / quanta, sums[i].status,
        levelFields(o, w).c_str());
  }
  for (Player& other : others) stopPlayer(other);
  stopPlayer(player);
  return 0;
}

int runClick(const Options& o) {
  Player player = startPlayer(o);
  std::this_thread::sleep_for(std::chrono::milliseconds(o.settleMs));
  std::vector<Reader> readers = startReaders(o, player);
  pump(readers, nowNs() + 500000000);
  std::vector<Ns> clickNs(o.count, 0);
  std::int64_t quantum = 0;
  int replies = 0;
  auto onLine = [&](const std::string& l) {
    long long ns = 0, q = 0;
    if (std::sscanf(l.c_str(), "click %lld %lld", &ns, &q) == 2 && replies < o.count) {
      clickNs[replies++] = ns;
      quantum = q;
    }
  };
  for (int k = 0; k < o.count; ++k) {
    for (auto& r : readers) r.armedFor = k;
    if (write(player.child.in, "c\n", 2) != 2) fail("cannot talk to the player");
    pump(readers, &player, nowNs() + Ns{o.intervalMs} * 1000000, onLine);
  }
  pump(readers, &player, nowNs() + 200000000, onLine);
  stopReaders(readers);
  stopPlayer(player);
  std::printf("click quantum=%lld clicks=%d\n", static_cast<long long>(quantum), replies);
  for (std::size_t i = 0; i < readers.size(); ++i) {
    std::vector<Ns> delays;
    for (int k = 0; k < replies; ++k)
      if (k < static_cast<int>(readers[i].detectedNs.size()) && readers[i].detectedNs[k] != 0 && clickNs[k] != 0)
        delays.push_back(readers[i].detectedNs[k] - clickNs[k]);
    std::sort(delays.begin(), delays.end());
    std::printf("click reader=%zu detected=%zu median_ns=%lld min_ns=%lld max_ns=%lld\n", i, delays.size(),
                static_cast<long long>(median(delays)), static_cast<long long>(delays.empty() ? 0 : delays.front()),
                static_cast<long long>(delays.empty() ? 0 : delays.back()));
  }
  return 0;
}

int runStop(const Options& o) {
  Player player = startPlayer(o);
  std::vector<Ns> times;
  int badExits = 0;
  for (int run = 0; run < o.runs; ++run) {
    std::vector<Reader> readers;
    {
      Options one = o;
      one.commands.resize(1);
      readers = startReaders(one, player);
    }
    Reader& r = readers.front();
    pump(readers, nowNs() + 300000000);
    const Ns t0 = nowNs();
    if (o.how == "eof")
      closeIn(r.child);
    else
      kill(r.child.pid, SIGTERM);
    // Keep reading its stdout, as a host would, until the process has ended.
    static char buf[1 << 16];
    Ns t1 = 0;
    while (t1 == 0) {
      pollfd fds[2] = {{r.child.pidfd, POLLIN, 0}, {r.child.out, POLLIN, 0}};
      if (poll(fds, r.child.out >= 0 ? 2 : 1, 5000) <= 0) fail("the reader did not stop within 5 s");
      if (fds[0].revents != 0) t1 = nowNs();
      if (r.child.out >= 0 && fds[1].revents != 0 && read(r.child.out, buf, sizeof(buf)) <= 0) {
        close(r.child.out);
        r.child.out = -1;
      }
    }
    const Exit e = reap(r.child);
    if (e.status != 0) ++badExits;
    times.push_back(t1 - t0);
  }
  stopPlayer(player);
  std::sort(times.begin(), times.end());
  std::printf("stop how=%s runs=%zu median_ns=%lld max_ns=%lld nonzero_exits=%d\n", o.how.c_str(), times.size(),
              static_cast<long long>(median(times)), static_cast<long long>(times.back()), badExits);
  return 0;
}

// Reads the child's stdout and stderr as they come until both have ended, or kills it at the
// deadline. seen(fromStdout, data, bytes, at) takes each read; wake(now) runs before every
// wait and returns when it wants to run again (-1: when output comes).
template <typename Seen, typename Wake>
void readChild(Child& c, Ns deadline, Seen&& seen, Wake&& wake) {
  static char buf[1 << 16];
  while (c.out >= 0 || c.err >= 0) {
    const Ns now = nowNs();
    const Ns again = wake(now);
    if (now >= deadline) {
      std::fprintf(stderr, "bench_probe: %s did not end; killed\n", c.name.c_str());
      kill(c.pid, SIGKILL);
      break;
    }
    pollfd fds[2] = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
    const Ns until = again >= 0 ? std::min(again, deadline) : deadline;
    if (poll(fds, 2, static_cast<int>(std::max<Ns>(until - now, 0) / 1000000) + 1) <= 0) continue;
    const Ns at = nowNs();
    for (pollfd& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      const ssize_t n = read(p.fd, buf, sizeof(buf));
      int& fd = p.fd == c.out ? c.out : c.err;
      if (n <= 0) {
        close(fd);
        fd = -1;
        continue;
      }
      seen(&fd == &c.out, buf, static_cast<std::size_t>(n), at);
    }
  }
}

// The first command of start: from fork to its "capturing" status line, then stopped by
// closing its stdin, its output read (and dropped) until it has ended. -1 when it never
// said "capturing".
Ns timeCaptureStart(const std::vector<std::string>& args, const std::string& errLog, int& status) {
  const Ns t0 = nowNs();
  Child c = spawn(args, "", true);
  std::string err;
  Ns started = -1;
  readChild(
      c, t0 + Ns{120} * 1000000000,
      [&](bool fromStdout, const char* data, std::size_t bytes, Ns at) {
        if (fromStdout || started >= 0) return;
        err.append(data, bytes);
        if (err.find("\"status\":\"capturing\"") != std::string::npos) {
          started = at - t0;
          closeIn(c);  // the host's way to stop it
        }
      },
      [](Ns) { return Ns{-1}; });
  status = reap(c).status;
  if (!errLog.empty() && started < 0) {
    const int fd = open(errLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!write(fd, err.data(), err.size());
      close(fd);
    }
  }
  return started;
}

// Wall time from fork to exit, stdout read through a pipe.
Ns timeRun(const std::vector<std::string>& args, const std::string& errLog, int& status) {
  static char buf[1 << 16];
  const Ns t0 = nowNs();
  Child c = spawn(args, errLog);
  closeIn(c);
  while (read(c.out, buf, sizeof(buf)) > 0) {
  }
  status = reap(c).status;
  return nowNs() - t0;
}

// list and start: the commands take turns, for o.runs rounds or until the rounds have
// taken o.budget seconds.
int runTimed(const Options& o, bool firstIsCapture) {
  std::vector<std::vector<Ns>> times(o.commands.size());
  std::vector<int> badExits(o.commands.size(), 0);
  const Ns begin = nowNs();
  for (int run = 0; run < o.runs && (run == 0 || nowNs() - begin < static_cast<Ns>(o.budget * 1e9)); ++run) {
    for (std::size_t i = 0; i < o.commands.size(); ++i) {
      const std::string log = logPath(o, o.mode + std::to_string(i));
      int status = 0;
      const Ns t =
          firstIsCapture && i == 0 ? timeCaptureStart(o.commands[i], log, status) : timeRun(o.commands[i], log, status);
      if (t >= 0) times[i].push_back(t);
      if (status != 0 || t < 0) ++badExits[i];
    }
  }
  for (std::size_t i = 0; i < o.commands.size(); ++i) {
    std::vector<Ns> t = times[i];
    std::sort(t.begin(), t.end());
    std::printf("%s command=%zu runs=%zu median_ns=%lld min_ns=%lld max_ns=%lld nonzero_exits=%d\n", o.mode.c_str(), i,
                t.size(), static_cast<long long>(median(t)), static_cast<long long>(t.empty() ? 0 : t.front()),
                static_cast<long long>(t.empty() ? 0 : t.back()), badExits[i]);
  }
  return 0;
}

// Counts the 10 ms windows of interleaved float32 bytes, fed in pieces, that carry sound.
struct SoundWindows {
  std::size_t windowSamples = 0;
  std::string partial;  // an unfinished sample's bytes
  std::size_t inWindow = 0;
  bool loud = false;
  std::int64_t windows = 0;

  void feed(const char* data, std::size_t n) {
    partial.append(data, n);
    std::size_t used = 0;
    for (; used + sizeof(float) <= partial.size(); used += sizeof(float)) {
      float v;
      std::memcpy(&v, partial.data() + used, sizeof v);
      loud = loud || std::fabs(v) > 1e-3f;
      if (++inWindow == windowSamples) {
        windows += loud ? 1 : 0;
        inWindow = 0;
        loud = false;
      }
    }
    partial.erase(0, used);
  }
};

// deliver: seconds of audio that a capture of o.seconds hands over when stopped in order.
int runDeliver(const Options& o) {
  Player player = startPlayer(o);
  // A PulseAudio null sink renders a new stream up to about 2 s ahead when it starts, and a
  // recorder of its monitor that comes in meanwhile gets nothing until that is played: the
  // first run would measure the server's start, not the capture.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  std::vector<Ns> delivered;  // in ns of audio
  std::vector<Ns> heard;      // in ns of audio that carries sound
  int badExits = 0;
  const double bytesPerSecond = double(o.rate) * o.channels * sizeof(float);
  for (int run = 0; run < o.runs; ++run) {
    Child c = spawn(withPlayer(o.commands.front(), player), "", true);
    std::string err;
    std::int64_t bytes = 0;
    SoundWindows sound;
    sound.windowSamples = static_cast<std::size_t>(o.rate / 100) * o.channels;
    Ns stopAt = -1;
    readChild(
        c, nowNs() + Ns{30} * 1000000000,
        [&](bool fromStdout, const char* data, std::size_t n, Ns at) {
          if (fromStdout) {
            bytes += static_cast<std::int64_t>(n);
            sound.feed(data, n);
          } else if (stopAt < 0) {
            err.append(data, n);
            if (err.find("\"status\":\"capturing\"") != std::string::npos)
              stopAt = at + static_cast<Ns>(o.seconds * 1e9);
          }
        },
        [&](Ns now) {
          if (stopAt >= 0 && now >= stopAt) closeIn(c);
          return stopAt >= 0 && c.in >= 0 ? stopAt : Ns{-1};
        });
    if (reap(c).status != 0 || stopAt < 0) ++badExits;
    delivered.push_back(static_cast<Ns>(double(bytes) / bytesPerSecond * 1e9));
    heard.push_back(sound.windows * 10000000);
  }
  stopPlayer(player);
  std::sort(delivered.begin(), delivered.end());
  std::sort(heard.begin(), heard.end());
  std::printf(
      "deliver seconds=%.3f runs=%zu median_ns=%lld min_ns=%lld max_ns=%lld heard_median_ns=%lld heard_min_ns=%lld "
      "nonzero_exits=%d\n",
      o.seconds, delivered.size(), static_cast<long long>(median(delivered)), static_cast<long long>(delivered.front()),
      static_cast<long long>(delivered.back()), static_cast<long long>(median(heard)),
      static_cast<long long>(heard.front()), badExits);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, onStopSignal);
  signal(SIGINT, onStopSignal);
  const Options o = parse(argc, argv);
  if (o.mode == "cpu") return runCpu(o);
  if (o.mode == "click") return runClick(o);
  if (o.mode == "stop") return runStop(o);
  if (o.mode == "list") return runTimed(o, false);
  if (o.mode == "start") return runTimed(o, true);
  if (o.mode == "deliver") return runDeliver(o);
  fail("unknown mode " + o.mode);
}
