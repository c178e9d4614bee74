// Counts a PipeWire graph's xruns while it runs, from the server's profiler (what pw-top
// shows as ERR): the drivers' own xrun counts, and the follower nodes that had not finished
// their cycle when the next began. The comparison script runs it beside each recorder.
//
//   pw_xruns [--node NAME]...
//
// Runs until SIGINT or SIGTERM, then prints one line:
//   "cycles=<profiled cycles> xruns=<added to the drivers' counts> late=<late followers>"
// and one "late_<NAME>=<count>" per --node (by node.name), all on that line.
#include <pipewire/extensions/profiler.h>
#include <pipewire/impl.h>
#include <pipewire/pipewire.h>
#include <spa/param/profiler.h>
#include <spa/pod/iter.h>
#include <spa/pod/parser.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

struct Counts {
  pw_main_loop* loop = nullptr;
  pw_registry* registry = nullptr;
  pw_proxy* profiler = nullptr;
  spa_hook registryListener{};
  spa_hook profilerListener{};
  std::uint64_t cycles = 0;
  std::uint64_t late = 0;
  // Each driver's xrun count when first and last seen.
  std::map<std::uint32_t, std::pair<std::int32_t, std::int32_t>> driverXruns;
  std::map<std::string, std::uint64_t> lateByName;
};

// Fields of a block: id, name, prev_signal, signal, awake, finish, status (3: finished).
bool readBlock(const spa_pod* pod, std::uint32_t* id, const char** name, std::int32_t* status) {
  std::int64_t prev = 0, signal = 0, awake = 0, finish = 0;
  std::int32_t nodeId = 0;
  if (spa_pod_parse_struct(pod, SPA_POD_Int(&nodeId), SPA_POD_String(name), SPA_POD_Long(&prev), SPA_POD_Long(&signal),
                           SPA_POD_Long(&awake), SPA_POD_Long(&finish), SPA_POD_Int(status)) < 0)
    return false;
  *id = std::uint32_t(nodeId);
  return true;
}

void onProfile(void* data, const spa_pod* pod) {
  auto& counts = *static_cast<Counts*>(data);
  if (!spa_pod_is_struct(pod)) return;
  const void* body = SPA_POD_BODY_CONST(pod);
  const std::uint32_t size = SPA_POD_BODY_SIZE(pod);
  for (auto* object = static_cast<const spa_pod*>(body); spa_pod_is_inside(body, size, object);
       object = static_cast<const spa_pod*>(spa_pod_next(object))) {
    if (!spa_pod_is_object_type(object, SPA_TYPE_OBJECT_Profiler)) continue;
    std::int32_t xruns = -1;
    const auto* whole = reinterpret_cast<const spa_pod_object*>(object);
    for (const spa_pod_prop* prop = spa_pod_prop_first(&whole->body);
         spa_pod_prop_is_inside(&whole->body, SPA_POD_BODY_SIZE(whole), prop); prop = spa_pod_prop_next(prop)) {
      std::uint32_t id = 0;
      const char* name = nullptr;
      std::int32_t status = 3;
      switch (prop->key) {
        case SPA_PROFILER_info: {
          std::int64_t counter = 0;
          float load[3] = {};
          // The xrun count follows the loads where the server has it.
          if (spa_pod_parse_struct(&prop->value, SPA_POD_Long(&counter), SPA_POD_Float(&load[0]),
                                   SPA_POD_Float(&load[1]), SPA_POD_Float(&load[2]), SPA_POD_Int(&xruns)) < 0)
            xruns = -1;
          ++counts.cycles;
          break;
        }
        case SPA_PROFILER_driverBlock:
          if (readBlock(&prop->value, &id, &name, &status) && xruns >= 0) {
            auto [it, fresh] = counts.driverXruns.try_emplace(id, xruns, xruns);
            if (!fresh) it->second.second = xruns;
          }
          break;
        case SPA_PROFILER_followerBlock:
          if (readBlock(&prop->value, &id, &name, &status) && status != 3) {
            ++counts.late;
            if (name && counts.lateByName.count(name)) ++counts.lateByName[name];
          }
          break;
        default: break;
      }
    }
  }
}

const pw_profiler_events kProfilerEvents = [] {
  pw_profiler_events events{};
  events.version = PW_VERSION_PROFILER_EVENTS;
  events.profile = onProfile;
  return events;
}();

void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t, const spa_dict*) {
  auto& counts = *static_cast<Counts*>(data);
  if (counts.profiler || std::strcmp(type, PW_TYPE_INTERFACE_Profiler) != 0) return;
  counts.profiler = static_cast<pw_proxy*>(pw_registry_bind(counts.registry, id, type, PW_VERSION_PROFILER, 0));
  if (counts.profiler)
    pw_proxy_add_object_listener(counts.profiler, &counts.profilerListener, &kProfilerEvents, &counts);
}

const pw_registry_events kRegistryEvents = [] {
  pw_registry_events events{};
  events.version = PW_VERSION_REGISTRY_EVENTS;
  events.global = onGlobal;
  return events;
}();

void onSignal(void* data, int) { pw_main_loop_quit(static_cast<Counts*>(data)->loop); }

}  // namespace

int main(int argc, char** argv) {
  pw_init(&argc, &argv);
  Counts counts;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], "--node") == 0) counts.lateByName[argv[i + 1]] = 0;
  counts.loop = pw_main_loop_new(nullptr);
  pw_loop* loop = pw_main_loop_get_loop(counts.loop);
  pw_loop_add_signal(loop, SIGINT, onSignal, &counts);
  pw_loop_add_signal(loop, SIGTERM, onSignal, &counts);
  pw_context* context = pw_context_new(loop, nullptr, 0);
  // The profiler's protocol comes with its module, on this side too.
  if (context) pw_context_load_module(context, PW_EXTENSION_MODULE_PROFILER, nullptr, nullptr);
  pw_core* core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
  if (core == nullptr) {
    std::fprintf(stderr, "pw_xruns: no PipeWire server\n");
    return 69;
  }
  counts.registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(counts.registry, &counts.registryListener, &kRegistryEvents, &counts);
  pw_main_loop_run(counts.loop);

  std::int64_t xruns = 0;
  for (const auto& [id, seen] : counts.driverXruns) xruns += seen.second - seen.first;
  std::printf("cycles=%llu xruns=%lld late=%llu", static_cast<unsigned long long>(counts.cycles),
              static_cast<long long>(xruns), static_cast<unsigned long long>(counts.late));
  for (const auto& [name, late] : counts.lateByName)
    std::printf(" late_%s=%llu", name.c_str(), static_cast<unsigned long long>(late));
  std::printf("\n");
  if (counts.profiler) pw_proxy_destroy(counts.profiler);
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(counts.registry));
  pw_core_disconnect(core);
  pw_context_destroy(context);
  pw_main_loop_destroy(counts.loop);
  return counts.profiler ? 0 : 69;
}
