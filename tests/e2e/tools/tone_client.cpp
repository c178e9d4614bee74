// A player of a sine tone through libpulse-simple, for the end-to-end tests of process trees
// and of streams replaced while they play.
//
//   e2e_tone_client FREQUENCY [--depth N] [--replace-every-ms MS]
//   e2e_tone_client FREQUENCY --run PROGRAM [ARGUMENT...]
//   e2e_tone_client FREQUENCY --run-with-helper PROGRAM [ARGUMENT...]
//
// With --depth N it starts itself again (the same executable) N levels down and only the
// last one plays, as a browser plays from a helper child of its main process. With
// --replace-every-ms it closes its stream and opens a new one that often. It plays until it is
// ended (a child ends with its parent).
//
// With --run it is a host application: it plays its tone from a thread while PROGRAM runs as
// its child (standard input, output and error passed through, SIGINT and SIGTERM passed on),
// and it ends as the child ended. With --run-with-helper the tone comes from a helper child of
// the same executable instead, as a browser-based host plays.

#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kChunkFrames = 480;  // 10 ms
constexpr int kLongestSeconds = 60;

pa_simple* openStream(const char* name) {
  pa_sample_spec sampleSpec{};
  sampleSpec.format = PA_SAMPLE_FLOAT32LE;
  sampleSpec.rate = kRate;
  sampleSpec.channels = 2;
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(50000, &sampleSpec));
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  int error = 0;
  pa_simple* stream =
      pa_simple_new(nullptr, name, PA_STREAM_PLAYBACK, nullptr, "tone", &sampleSpec, nullptr, &attr, &error);
  if (!stream) std::fprintf(stderr, "e2e_tone_client: %s\n", pa_strerror(error));
  return stream;
}

int play(pa_simple* stream, double frequency, int replaceEveryMs) {
  std::vector<float> chunk(kChunkFrames * 2);
  long long frame = 0;
  long long sinceReplace = 0;
  const long long replaceFrames = replaceEveryMs > 0 ? static_cast<long long>(replaceEveryMs) * kRate / 1000 : 0;
  while (frame < static_cast<long long>(kLongestSeconds) * kRate) {
    for (int i = 0; i < kChunkFrames; ++i, ++frame) {
      const float value = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * frequency * frame / kRate));
      chunk[2 * i] = chunk[2 * i + 1] = value;
    }
    int error = 0;
    if (pa_simple_write(stream, chunk.data(), chunk.size() * sizeof(float), &error) < 0) return 1;
    sinceReplace += kChunkFrames;
    if (replaceFrames > 0 && sinceReplace >= replaceFrames) {
      pa_simple_drain(stream, &error);
      pa_simple_free(stream);
      stream = openStream("Tree Tone");
      if (!stream) return 1;
      sinceReplace = 0;
    }
  }
  pa_simple_free(stream);
  return 0;
}

pid_t hostChild = 0;

// A helper child running this executable again with these arguments; it does not outlive the
// application it serves. -1 when it cannot be started.
pid_t startHelper(const std::vector<std::string>& args) {
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child != 0) return child;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(0);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execv("/proc/self/exe", argv.data());
  _exit(127);
}

int host(double frequency, char** program, const char* self, const char* frequencyText, bool helper) {
  if (helper) {
    if (startHelper({self, frequencyText}) < 0) return 1;
  } else {
    pa_simple* stream = openStream("Host Tone");
    if (!stream) return 1;
    std::thread([=] { play(stream, frequency, 0); }).detach();
  }
  hostChild = fork();
  if (hostChild < 0) return 1;
  if (hostChild == 0) {
    execv(program[0], program);
    _exit(127);
  }
  for (const int sig : {SIGINT, SIGTERM}) signal(sig, [](int received) { kill(hostChild, received); });
  int status = 0;
  while (waitpid(hostChild, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
  }
  // Not exit(): the player thread still writes.
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FREQUENCY [--depth N] [--replace-every-ms MS] | FREQUENCY --run PROGRAM...\n",
                 argv[0]);
    return 64;
  }
  const double frequency = std::atof(argv[1]);
  if (argc > 3 && std::strcmp(argv[2], "--run") == 0) return host(frequency, argv + 3, argv[0], argv[1], false);
  if (argc > 3 && std::strcmp(argv[2], "--run-with-helper") == 0)
    return host(frequency, argv + 3, argv[0], argv[1], true);
  int depth = 0, replaceEveryMs = 0;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--depth") == 0) depth = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--replace-every-ms") == 0) replaceEveryMs = std::atoi(argv[i + 1]);
  }
  if (depth <= 0) {
    pa_simple* stream = openStream("Tree Tone");
    return stream ? play(stream, frequency, replaceEveryMs) : 1;
  }

  const pid_t child = startHelper(
      {argv[0], argv[1], "--depth", std::to_string(depth - 1), "--replace-every-ms", std::to_string(replaceEveryMs)});
  if (child < 0) return 1;
  // Ending the main process ends its helpers.
  signal(SIGTERM, [](int) { _exit(0); });
  int status = 0;
  waitpid(child, &status, 0);
  return 0;
}
