// The least a PipeWire client can do: initialise the library, make a context with the
// default client configuration, connect, make one round trip to the server, and leave.
// The comparison script times it next to "--list" and pw-dump, as the floor that every
// PipeWire client pays before it has asked anything.
#include <pipewire/pipewire.h>

#include <cstdint>
#include <cstdio>

namespace {

struct Floor {
  pw_main_loop* loop = nullptr;
  int pending = 0;
  bool done = false;
};

void onDone(void* data, std::uint32_t id, int seq) {
  auto* f = static_cast<Floor*>(data);
  if (id == PW_ID_CORE && seq == f->pending) {
    f->done = true;
    pw_main_loop_quit(f->loop);
  }
}

void onError(void* data, std::uint32_t id, int, int, const char*) {
  auto* f = static_cast<Floor*>(data);
  if (id == PW_ID_CORE) pw_main_loop_quit(f->loop);
}

pw_core_events makeEvents() {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.done = onDone;
  events.error = onError;
  return events;
}

const pw_core_events kEvents = makeEvents();

}  // namespace

int main(int argc, char** argv) {
  pw_init(&argc, &argv);
  Floor f;
  f.loop = pw_main_loop_new(nullptr);
  pw_context* context = pw_context_new(pw_main_loop_get_loop(f.loop), nullptr, 0);
  pw_core* core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
  if (core == nullptr) {
    std::fprintf(stderr, "pw_connect_floor: no PipeWire server\n");
    return 69;
  }
  spa_hook listener{};
  pw_core_add_listener(core, &listener, &kEvents, &f);
  f.pending = pw_core_sync(core, PW_ID_CORE, 0);
  pw_main_loop_run(f.loop);
  pw_core_disconnect(core);
  pw_context_destroy(context);
  pw_main_loop_destroy(f.loop);
  return f.done ? 0 : 69;
}
