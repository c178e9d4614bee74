// A JACK client that plays as jack_simple_client does (a sine of 200 samples a period on the
// left, one three times as fast on the right), for graphs where jack_simple_client finds no
// port to play to: it connects to the physical playback ports like it, and where there are
// none (PipeWire 1.4 marks a null sink's ports as no physical ports) to the input ports whose
// names begin with the prefix given.
//
//   e2e_jack_tone_client [PORT_PREFIX]
//
// Run through pw-jack; it plays until it is ended.

#include <jack/jack.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr int kPeriod = 200;  // samples of the left sine
jack_port_t* gPorts[2] = {nullptr, nullptr};
std::vector<float> gTable;
std::size_t gLeft = 0, gRight = 0;

int process(jack_nframes_t frames, void*) {
  auto* left = static_cast<float*>(jack_port_get_buffer(gPorts[0], frames));
  auto* right = static_cast<float*>(jack_port_get_buffer(gPorts[1], frames));
  for (jack_nframes_t i = 0; i < frames; ++i) {
    left[i] = gTable[gLeft];
    right[i] = gTable[gRight];
    gLeft = (gLeft + 1) % gTable.size();
    gRight = (gRight + 3) % gTable.size();
  }
  return 0;
}

std::vector<std::string> playbackPorts(jack_client_t* client, const std::string& prefix) {
  std::vector<std::string> names;
  for (const bool physical : {true, false}) {
    const unsigned long flags = JackPortIsInput | (physical ? JackPortIsPhysical : 0);
    const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, flags);
    for (int i = 0; ports && ports[i]; ++i)
      if (physical || (!prefix.empty() && std::strncmp(ports[i], prefix.c_str(), prefix.size()) == 0))
        names.emplace_back(ports[i]);
    jack_free(ports);
    if (!names.empty()) break;
  }
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string prefix = argc > 1 ? argv[1] : "";
  for (int i = 0; i < kPeriod; ++i)
    gTable.push_back(0.2f * static_cast<float>(std::sin(2 * std::numbers::pi * i / kPeriod)));
  jack_client_t* client = jack_client_open("e2e_jack_tone_client", JackNullOption, nullptr);
  if (!client) {
    std::fprintf(stderr, "e2e_jack_tone_client: no JACK server\n");
    return 1;
  }
  jack_set_process_callback(client, process, nullptr);
  gPorts[0] = jack_port_register(client, "output1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  gPorts[1] = jack_port_register(client, "output2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  if (!gPorts[0] || !gPorts[1] || jack_activate(client) != 0) return 1;
  const auto ports = playbackPorts(client, prefix);
  if (ports.size() < 2) {
    std::fprintf(stderr, "e2e_jack_tone_client: no playback ports\n");
    return 1;
  }
  for (int i = 0; i < 2; ++i) jack_connect(client, jack_port_name(gPorts[i]), ports[i].c_str());
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int signal = 0;
  sigwait(&set, &signal);
  jack_client_close(client);
  return 0;
}
