// A crowd of playing PipeWire clients for the comparison benchmark: N processes, each its
// own client with one playback stream of silence, spread in turn over the sinks named
// (one sink takes at most about 256 streams). Processes, not streams of one process,
// because a listing's cost grows with the processes that have an audio client.
//
//   player_crowd --count N [--timeout SECONDS] [--member-exe COPY] SINK...
//
// With --member-exe each player runs COPY, a copy of this program: a process that runs the
// same executable as its parent counts as part of the parent's application, so players that
// stayed forks of the crowd would all be one application.
//
// Standard output: "ready <pid>..." (the players' pids) once every stream is streaming.
// The crowd plays until SIGTERM or SIGINT, then ends its players and exits 0. A player
// whose parent dies ends too. Exit status 69 when the crowd did not start in time.
#include <pipewire/pipewire.h>
#include <poll.h>
#include <signal.h>
#include <spa/param/audio/format-utils.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;

struct Member {
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  int readyFd = -1;  // one byte goes here once streaming, then it is closed
};

void onProcess(void* data) {
  auto* m = static_cast<Member*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(m->stream);
  if (b == nullptr) return;
  spa_data& d = b->buffer->datas[0];
  if (d.data != nullptr) {
    const std::uint32_t stride = sizeof(float) * kChannels;
    std::uint32_t frames = d.maxsize / stride;
    if (b->requested != 0 && b->requested < frames) frames = static_cast<std::uint32_t>(b->requested);
    std::memset(d.data, 0, std::size_t{frames} * stride);
    d.chunk->offset = 0;
    d.chunk->stride = static_cast<std::int32_t>(stride);
    d.chunk->size = frames * stride;
  }
  pw_stream_queue_buffer(m->stream, b);
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* m = static_cast<Member*>(data);
  if (state == PW_STREAM_STATE_STREAMING && m->readyFd >= 0) {
    (void)!write(m->readyFd, "r", 1);
    close(m->readyFd);
    m->readyFd = -1;
  }
  if (state == PW_STREAM_STATE_ERROR) {
    std::fprintf(stderr, "player_crowd: stream error: %s\n", error ? error : "");
    pw_main_loop_quit(m->loop);
  }
}

pw_stream_events makeEvents() {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = onStateChanged;
  events.process = onProcess;
  return events;
}

const pw_stream_events kEvents = makeEvents();

void onQuitSignal(void* data, int) { pw_main_loop_quit(static_cast<Member*>(data)->loop); }

// One player, in a child process: plays silence into sink until told to stop.
int runMember(const std::string& sink, int index, int readyFd) {
  pw_init(nullptr, nullptr);
  Member m;
  m.readyFd = readyFd;
  m.loop = pw_main_loop_new(nullptr);
  pw_loop* loop = pw_main_loop_get_loop(m.loop);
  pw_loop_add_signal(loop, SIGTERM, onQuitSignal, &m);
  pw_loop_add_signal(loop, SIGINT, onQuitSignal, &m);
  const std::string name = "player_crowd-" + std::to_string(index);
  pw_properties* props =
      pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE, "Music",
                        PW_KEY_APP_NAME, "player_crowd", PW_KEY_NODE_NAME, name.c_str(), PW_KEY_NODE_LATENCY,
                        "1024/48000", PW_KEY_TARGET_OBJECT, sink.c_str(), nullptr);
  m.stream = pw_stream_new_simple(loop, name.c_str(), props, &kEvents, &m);

  std::uint8_t podBuffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBuffer, sizeof(podBuffer));
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = kRate;
  info.channels = kChannels;
  info.position[0] = SPA_AUDIO_CHANNEL_FL;
  info.position[1] = SPA_AUDIO_CHANNEL_FR;
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  const int rc = pw_stream_connect(
      m.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS),
      params, 1);
  if (rc < 0) {
    std::fprintf(stderr, "player_crowd: cannot connect a stream (%s)\n", std::strerror(-rc));
    return 69;
  }
  pw_main_loop_run(m.loop);
  pw_stream_destroy(m.stream);
  pw_main_loop_destroy(m.loop);
  pw_deinit();
  return 0;
}

void endAll(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::size_t left = pids.size();
  while (left > 0 && std::chrono::steady_clock::now() < deadline) {
    if (waitpid(-1, nullptr, WNOHANG) > 0)
      --left;
    else
      usleep(10000);
  }
  if (left == 0) return;
  for (pid_t pid : pids) kill(pid, SIGKILL);
  while (waitpid(-1, nullptr, 0) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  int count = 0;
  int timeoutSeconds = 120;
  std::string memberExe;
  std::vector<std::string> sinks;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--count" && i + 1 < argc)
      count = std::atoi(argv[++i]);
    else if (arg == "--timeout" && i + 1 < argc)
      timeoutSeconds = std::atoi(argv[++i]);
    else if (arg == "--member-exe" && i + 1 < argc)
      memberExe = argv[++i];
    else if (arg == "--member" && i + 3 < argc)
      return runMember(argv[i + 1], std::atoi(argv[i + 2]), std::atoi(argv[i + 3]));
    else
      sinks.push_back(arg);
  }
  if (count < 0 || sinks.empty()) {
    std::fprintf(stderr, "usage: player_crowd --count N [--timeout SECONDS] SINK...\n");
    return 64;
  }
  // The signals that end the crowd stay blocked: the parent takes them with sigwait, each
  // player through its loop's signalfd.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGTERM);
  sigaddset(&quit, SIGINT);
  sigprocmask(SIG_BLOCK, &quit, nullptr);
  const pid_t parent = getpid();

  int ready[2];
  if (pipe(ready) != 0) return 70;
  std::vector<pid_t> pids;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = fork();
    if (pid < 0) {
      std::perror("player_crowd: fork");
      endAll(pids);
      return 70;
    }
    if (pid == 0) {
      close(ready[0]);
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(0);
      const std::string& sink = sinks[static_cast<std::size_t>(i) % sinks.size()];
      if (!memberExe.empty()) {
        const std::string index = std::to_string(i);
        const std::string fd = std::to_string(ready[1]);
        execl(memberExe.c_str(), memberExe.c_str(), "--member", sink.c_str(), index.c_str(), fd.c_str(), nullptr);
        std::perror("player_crowd: exec");
        _exit(70);
      }
      _exit(runMember(sink, i, ready[1]));
    }
    pids.push_back(pid);
    usleep(2000);
  }
  close(ready[1]);

  // Every player writes one byte once streaming; end of file means every one has
  // written or died.
  int streaming = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (streaming < count) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{ready[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[512];
    const ssize_t n = read(ready[0], buf, sizeof(buf));
    if (n <= 0) break;
    streaming += static_cast<int>(n);
  }
  close(ready[0]);
  if (streaming < count) {
    std::fprintf(stderr, "player_crowd: %d of %d players streaming\n", streaming, count);
    endAll(pids);
    return 69;
  }
  std::string line = "ready";
  for (pid_t pid : pids) line += " " + std::to_string(pid);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&quit, &sig);
  endAll(pids);
  return 0;
}
