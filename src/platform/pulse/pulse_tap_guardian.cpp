/*
 * Undoes a dead run's changes to the PulseAudio server from a separate process. The program writes
 * one line of text for each change; guardianMain reads the lines from its standard input and
 * applyGuardianLine gathers them into a GuardianWork. After a standdown line the guardian exits
 * without touching the server. When its input ends without one, undo connects, asks where the
 * streams are now, moves back those that guardianMovesBack picks, unloads the modules and deletes
 * the stream memory's entry, all under one deadline.
 */
#include "platform/pulse/pulse_tap_guardian.h"

#include <pulse/pulseaudio.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>

#include "platform/pulse/pulse_library.h"
#include "platform/pulse/pulse_mirror.h"

namespace {

constexpr std::uint64_t kCleanupMicros = 3'000'000;  // the whole of the guardian's work

// Runs the loop until done() holds or the time has passed.
bool iterateUntil(pa_mainloop* loop, const std::function<bool()>& done, pa_usec_t deadline) {
  // The condition is asked before the clock, so one that already holds succeeds even after the
  // deadline.
  while (!done()) {
    if (libpulse().pa_rtclock_now() > deadline) return false;
    // Waits at most 50 ms a turn, so the condition and the deadline are looked at again even when
    // the server says nothing.
    if (libpulse().pa_mainloop_prepare(loop, 50'000) < 0 || libpulse().pa_mainloop_poll(loop) < 0 ||
        libpulse().pa_mainloop_dispatch(loop) < 0)
      return false;
  }
  return true;
}

struct Listing {
  ServerPlaces* places;
  int* pending;
};

void undo(const GuardianWork& work) {
  // One deadline for all the steps: if connecting takes two seconds, one is left for the rest.
  const pa_usec_t deadline = libpulse().pa_rtclock_now() + kCleanupMicros;
  pa_mainloop* loop = libpulse().pa_mainloop_new();
  if (!loop) return;
  pa_proplist* props = libpulse().pa_proplist_new();
  libpulse().pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "corvanelle-audio-tap guardian");
  pa_context* context = libpulse().pa_context_new_with_proplist(libpulse().pa_mainloop_get_api(loop),
                                                                "corvanelle-audio-tap guardian", props);
  libpulse().pa_proplist_free(props);
  // No autospawn: a server that has gone took its modules with it, and starting a new one would
  // leave nothing to undo.
  if (!context || libpulse().pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
  const auto state = [&] { return libpulse().pa_context_get_state(context); };
  // The wait also ends when the connection fails, so the state is asked once more after it.
  if (!iterateUntil(
          loop, [&] { return state() == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state()); }, deadline) ||
      state() != PA_CONTEXT_READY)
    return;
  // Where each stream is now: one that has left the run's sinks (a later run took it, or a
  // sweep unloaded the sink under it) is no longer the run's to move back.
  ServerPlaces places;
  int listing = 0;
  // Called once for each input, then once without one and with eol set: positive at the end of the
  // list, negative on an error. Either way the list counts as ended, and guardianMovesBack skips
  // what was not reported.
  const auto onSinkInput = [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
    auto* self = static_cast<Listing*>(data);
    if (info) self->places->sinkOfInput[info->index] = info->sink;
    if (eol != 0) --*self->pending;
  };
  const auto onSink = [](pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* self = static_cast<Listing*>(data);
    if (info) self->places->moduleOfSink[info->index] = info->owner_module;
    if (eol != 0) --*self->pending;
  };
  Listing listed{&places, &listing};
  std::vector<pa_operation*> lists = {
      libpulse().pa_context_get_sink_input_info_list(context, onSinkInput, &listed),
      libpulse().pa_context_get_sink_info_list(context, onSink, &listed),
  };
  // Only requests that were really made are counted, as a null one never calls back. Counting
  // after the calls is early enough: the callbacks run only when the loop is iterated.
  for (pa_operation* op : lists)
    if (op) ++listing;
  const bool placesKnown = iterateUntil(
                               loop, [&] { return listing == 0 || !PA_CONTEXT_IS_GOOD(state()); }, deadline) &&
                           listing == 0;
  for (pa_operation* op : lists) {
    if (!op) continue;
    // A cancelled request no longer calls back, so the loop turns below cannot change places or
    // listing.
    if (libpulse().pa_operation_get_state(op) == PA_OPERATION_RUNNING) libpulse().pa_operation_cancel(op);
    libpulse().pa_operation_unref(op);
  }
  // Streams back first, then the modules in the reverse order of loading: a loopback goes
  // before the sink it reads.
  std::vector<pa_operation*> ops;
  // When the places are not known in time no stream is moved, but the modules are still unloaded.
  if (placesKnown)
    for (const auto& [input, sink] : guardianMovesBack(work, places))
      ops.push_back(libpulse().pa_context_move_sink_input_by_name(context, input, sink.c_str(), nullptr, nullptr));
  std::vector<pa_operation*> unloads;
  for (auto it = work.modules.rbegin(); it != work.modules.rend(); ++it)
    unloads.push_back(libpulse().pa_context_unload_module(context, *it, nullptr, nullptr));
  // The moves and unloads are all sent first and then waited for together. A request that could
  // not be made is null and counts as done.
  const auto allDone = [&] {
    for (pa_operation* op : ops)
      if (op && libpulse().pa_operation_get_state(op) == PA_OPERATION_RUNNING) return false;
    for (pa_operation* op : unloads)
      if (op && libpulse().pa_operation_get_state(op) == PA_OPERATION_RUNNING) return false;
    return true;
  };
  iterateUntil(
      loop, [&] { return allDone() || !PA_CONTEXT_IS_GOOD(state()); }, deadline);
  for (pa_operation* op : ops)
    if (op) libpulse().pa_operation_unref(op);
  for (pa_operation* op : unloads)
    if (op) libpulse().pa_operation_unref(op);
  // Last, with the run's streams gone: the stream memory's entry of them.
  const std::string memory = ownStreamMemoryName();
  const char* names[] = {memory.c_str(), nullptr};
  if (pa_operation* forget = libpulse().pa_ext_stream_restore_delete(context, names, nullptr, nullptr)) {
    iterateUntil(
        loop,
        [&] {
          return libpulse().pa_operation_get_state(forget) != PA_OPERATION_RUNNING || !PA_CONTEXT_IS_GOOD(state());
        },
        deadline);
    libpulse().pa_operation_unref(forget);
  }
  libpulse().pa_context_disconnect(context);
  libpulse().pa_context_unref(context);
  libpulse().pa_mainloop_free(loop);
}

void guardianMain(void*) {
  // Its own session already keeps the program's signals away; a closed server socket must
  // not end it halfway.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  GuardianWork work;
  std::string pending;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the program's end is closed; a read error is treated the same way.
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    // A read may end in the middle of a line or bring several. Of "module 12\nmov" the first line
    // is applied and "mov" waits for its rest; a line still unfinished when the input ends is
    // dropped.
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      applyGuardianLine(work, pending.substr(0, end));
      pending.erase(0, end + 1);
    }
    // _exit, here and below, leaves out the exit handlers and static destructors that the fork
    // copied from the program.
    if (work.stoodDown) _exit(0);
  }
  // A run with no module and no move still had streams that the server's memory keeps.
  undo(work);
  _exit(0);
}

}  // namespace

void applyGuardianLine(GuardianWork& work, const std::string& line) {
  std::istringstream in(line);
  std::string word;
  std::uint32_t index = 0;
  in >> word;
  if (word == "standdown") {
    work.stoodDown = true;
    return;
  }
  // Every other word needs a number after it; a line without one changes nothing.
  if (!(in >> index)) return;
  if (word == "module") {
    work.modules.push_back(index);
  } else if (word == "unloaded") {
    work.modules.erase(std::remove(work.modules.begin(), work.modules.end(), index), work.modules.end());
  } else if (word == "moved") {
    std::string sink;
    in >> sink;
    // An input has one entry at most: after "moved 5 a" and "moved 5 b" it goes back to b.
    std::erase_if(work.moved, [&](const auto& entry) { return entry.first == index; });
    if (!sink.empty()) work.moved.emplace_back(index, sink);
  } else if (word == "back") {
    std::erase_if(work.moved, [&](const auto& entry) { return entry.first == index; });
  }
}

std::vector<std::pair<std::uint32_t, std::string>> guardianMovesBack(const GuardianWork& work,
                                                                     const ServerPlaces& places) {
  std::vector<std::pair<std::uint32_t, std::string>> moves;
  // Follows each input to its sink and on to the module that owns the sink. If input 5 is on sink
  // 3 and module 12 owns that, the move is kept only while 12 is among the run's modules. An input
  // that has ended is not in the places and is skipped.
  for (const auto& entry : work.moved) {
    const auto input = places.sinkOfInput.find(entry.first);
    if (input == places.sinkOfInput.end()) continue;
    const auto sink = places.moduleOfSink.find(input->second);
    if (sink == places.moduleOfSink.end()) continue;
    if (std::find(work.modules.begin(), work.modules.end(), sink->second) != work.modules.end()) moves.push_back(entry);
  }
  return moves;
}

PaTapGuardian* PaTapGuardian::fork() {
  const GuardianProcess process = launchGuardian(guardianMain, nullptr);
  return process.pid < 0 ? nullptr : new PaTapGuardian(process);
}

PaTapGuardian::~PaTapGuardian() { standDown(); }

void PaTapGuardian::moduleLoaded(std::uint32_t module) {
  tellGuardian(process_, "module " + std::to_string(module) + "\n");
}
void PaTapGuardian::moduleUnloaded(std::uint32_t module) {
  tellGuardian(process_, "unloaded " + std::to_string(module) + "\n");
}
void PaTapGuardian::sinkInputMoved(std::uint32_t input, const std::string& fromSink) {
  // Sink names never hold white space (the server makes them from module arguments).
  tellGuardian(process_, "moved " + std::to_string(input) + " " + fromSink + "\n");
}
// Also sent when the server refused a move that was announced beforehand: it means that the input
// needs no moving back, not that it was moved.
void PaTapGuardian::sinkInputMovedBack(std::uint32_t input) {
  tellGuardian(process_, "back " + std::to_string(input) + "\n");
}

void PaTapGuardian::standDown() {
  if (process_.socket < 0) return;
  // Sent before the socket is released: a guardian that met the end of its input first would take
  // the run for dead and undo it.
  tellGuardian(process_, "standdown\n");
  const pid_t pid = process_.pid;
  releaseGuardian(process_);
  reapGuardian(pid);
}
