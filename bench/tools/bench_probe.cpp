// Measuring side of bench/compare_with_reference.sh. It starts the commands it compares
// itself, reads their standard output as it arrives and times what it sees, so that the
// figures are what a host reading the pipe would see.
//
//   bench_probe cpu   --seconds S --warmup W --player PATH :: CMD... [:: CMD...]
//   bench_probe click --count N --interval-ms I --player PATH :: CMD... [:: CMD...]
//   bench_probe stop  --runs N --how eof|term --player PATH :: CMD...
//   bench_probe list  --runs N :: CMD... [:: CMD...]
//
// The player (bench/tools/click_player) is started first; "{PLAYER}" in a command stands
// for its pid. Commands are readers of the PCM stream: 32-bit float samples on stdout.
// Their standard error goes to the folder given by --log (default: discarded).
//
// cpu:   each reader's CPU time (process CPU clock, all threads) and bytes read over S
//        seconds, after W seconds of warm-up; also its whole-life CPU time from wait4.
// click: the player plays silence and, N times, a click; for each reader the time from the
//        start of the graph cycle that carried the click to the arrival of the first read
//        that holds a sample above 0.1.
// stop:  time from closing the reader's stdin (eof) or sending SIGTERM (term) to its exit,
//        once it is streaming.
// list:  wall time of each command, from fork to exit, its stdout read through a pipe;
//        the commands take turns, N runs each.
// Output: one line per figure, "name key=value ...".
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
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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
  int runs = 10;
  std::string how = "eof";
  std::string player;
  std::vector<std::string> playerArgs;
  std::string logDir;
  std::vector<std::vector<std::string>> commands;
};

Options parse(int argc, char** argv) {
  Options o;
  if (argc < 2) fail("usage: bench_probe cpu|click|stop|list [options] :: CMD... [:: CMD...]");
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
    else if (a == "--runs")
      o.runs = std::atoi(v.c_str());
    else if (a == "--how")
      o.how = v;
    else if (a == "--player")
      o.player = v;
    else if (a == "--player-arg")
      o.playerArgs.push_back(v);
    else if (a == "--log")
      o.logDir = v;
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
  int pidfd = -1;
  std::string name;
};

void setCloexec(int fd) { fcntl(fd, F_SETFD, FD_CLOEXEC); }

// Starts argv with stdin and stdout on pipes and stderr to errPath ("" = /dev/null).
Child spawn(const std::vector<std::string>& args, const std::string& errPath) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) fail("pipe");
  for (int fd : {in[0], in[1], out[0], out[1]}) setCloexec(fd);
  const pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    const int err = open(errPath.empty() ? "/dev/null" : errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (err >= 0) dup2(err, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "bench_probe: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  Child c;
  c.pid = pid;
  c.in = in[1];
  c.out = out[0];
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
  if (c.out >= 0) close(c.out);
  if (c.pidfd >= 0) close(c.pidfd);
  closeIn(c);
  c.out = c.pidfd = -1;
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

Ns processCpuNs(pid_t pid) {
  clockid_t id{};
  if (clock_getcpuclockid(pid, &id) != 0) return -1;
  timespec ts{};
  if (clock_gettime(id, &ts) != 0) return -1;
  return Ns{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

std::string logPath(const Options& o, const std::string& label) {
  return o.logDir.empty() ? "" : o.logDir + "/" + label + ".stderr";
}

// The player, started and streaming; its pid stands in for {PLAYER}.
struct Player {
  Child child;
  std::string pending;  // its stdout not yet split into lines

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
  if (ready.rfind("ready ", 0) != 0) fail("the player did not start (see its log)");
  return p;
}

void stopPlayer(Player& p) {
  closeIn(p.child);
  if (!exitsWithin(p.child, 3000)) kill(p.child.pid, SIGKILL);
  const Exit e = reap(p.child);
  if (e.status != 0) std::fprintf(stderr, "bench_probe: the player ended with status %d\n", e.status);
}

std::vector<std::string> withPlayer(std::vector<std::string> args, pid_t player) {
  for (auto& a : args)
    if (a == "{PLAYER}") a = std::to_string(player);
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
};

constexpr float kClickThreshold = 0.1f;

void consume(Reader& r, const char* data, std::size_t n, Ns at) {
  if (r.bytes == 0 && n > 0) r.firstByteNs = at;
  r.bytes += static_cast<std::int64_t>(n);
  // Samples are looked at whole, however the pipe splits them.
  r.carry.append(data, n);
  const std::size_t whole = r.carry.size() / sizeof(float) * sizeof(float);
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

std::vector<Reader> startReaders(const Options& o, pid_t player) {
  std::vector<Reader> readers;
  for (std::size_t i = 0; i < o.commands.size(); ++i) {
    Reader r;
    r.child = spawn(withPlayer(o.commands[i], player), logPath(o, o.mode + "-reader" + std::to_string(i)));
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

int runCpu(const Options& o) {
  Player player = startPlayer(o);
  std::vector<Reader> readers = startReaders(o, player.child.pid);
  pump(readers, nowNs() + static_cast<Ns>(o.warmup * 1e9));
  std::vector<Ns> cpu0, bytes0;
  for (auto& r : readers) {
    cpu0.push_back(processCpuNs(r.child.pid));
    bytes0.push_back(r.bytes);
  }
  const Ns t0 = nowNs();
  pump(readers, t0 + static_cast<Ns>(o.seconds * 1e9));
  std::vector<Ns> cpu1;
  for (auto& r : readers) cpu1.push_back(processCpuNs(r.child.pid));
  const Ns t1 = nowNs();
  std::vector<std::int64_t> bytes1;
  for (auto& r : readers) bytes1.push_back(r.bytes);
  const std::vector<Exit> exits = stopReaders(readers);
  stopPlayer(player);
  for (std::size_t i = 0; i < readers.size(); ++i)
    std::printf("cpu reader=%zu wall_ns=%lld cpu_ns=%lld bytes=%lld life_cpu_ns=%lld life_bytes=%lld exit=%d\n", i,
                static_cast<long long>(t1 - t0), static_cast<long long>(cpu1[i] - cpu0[i]),
                static_cast<long long>(bytes1[i] - bytes0[i]), static_cast<long long>(exits[i].cpuNs),
                static_cast<long long>(readers[i].bytes), exits[i].status);
  return 0;
}

int runClick(const Options& o) {
  Player player = startPlayer(o);
  std::vector<Reader> readers = startReaders(o, player.child.pid);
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
      readers = startReaders(one, player.child.pid);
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

int runList(const Options& o) {
  std::vector<std::vector<Ns>> times(o.commands.size());
  std::vector<int> badExits(o.commands.size(), 0);
  static char buf[1 << 16];
  for (int run = 0; run < o.runs; ++run) {
    for (std::size_t i = 0; i < o.commands.size(); ++i) {
      const Ns t0 = nowNs();
      Child c = spawn(o.commands[i], logPath(o, "list" + std::to_string(i)));
      closeIn(c);
      while (read(c.out, buf, sizeof(buf)) > 0) {
      }
      const Exit e = reap(c);
      times[i].push_back(nowNs() - t0);
      if (e.status != 0) ++badExits[i];
    }
  }
  for (std::size_t i = 0; i < o.commands.size(); ++i) {
    std::vector<Ns> t = times[i];
    std::sort(t.begin(), t.end());
    std::printf("list command=%zu runs=%zu median_ns=%lld min_ns=%lld max_ns=%lld nonzero_exits=%d\n", i, t.size(),
                static_cast<long long>(median(t)), static_cast<long long>(t.front()), static_cast<long long>(t.back()),
                badExits[i]);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  const Options o = parse(argc, argv);
  if (o.mode == "cpu") return runCpu(o);
  if (o.mode == "click") return runClick(o);
  if (o.mode == "stop") return runStop(o);
  if (o.mode == "list") return runList(o);
  fail("unknown mode " + o.mode);
}
