/*
 * Runs one libpulse context on a loop thread of its own and lets other threads make requests as if
 * they were synchronous. A request is sent under the loop's lock, then waitUntil sleeps with the
 * lock released until a callback on the loop thread stores the answer and calls wake. The lock
 * guards what both sides share: the mirror, the listeners and the counters. Server events and
 * several of the requests raise changes_; freshMirror compares it with fetchedAt_ and reads the
 * lists again when they differ. Nothing that waits may be called from a callback, since the loop
 * thread would wait for itself.
 */
#include "platform/pulse/pulse_connection.h"

#include <pulse/pulseaudio.h>

#include <memory>

#include "base/stop_flag.h"
#include "platform/pulse/pulse_library.h"

namespace {

// Limits each wait, not each method: restartSink waits twice and can take 4 seconds, while fetch
// waits once for all its lists.
constexpr auto kRequestTimeout = std::chrono::milliseconds(2000);

PaProps propsOf(const pa_proplist* list) {
  PaProps props;
  if (!list) return props;
  void* state = nullptr;
  while (const char* key = libpulse().pa_proplist_iterate(list, &state)) {
    if (const char* value = libpulse().pa_proplist_gets(list, key)) props[key] = value;
  }
  return props;
}

std::string textOf(const char* text) { return text ? text : ""; }

}  // namespace

// ---- the connection --------------------------------------------------------------------

struct PaConnection::Events {
  static void onEvent(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* data) {
    auto* self = static_cast<PaConnection*>(data);
    self->assertLocked();
    self->serverEvent(type, index);
  }
};

PaConnection::Lock::Lock(PaConnection& connection) CAT_NO_THREAD_SAFETY_ANALYSIS : connection_(connection) {
  connection_.lock();
}
PaConnection::Lock::~Lock() CAT_NO_THREAD_SAFETY_ANALYSIS { connection_.unlock(); }
// Not for the loop thread, which holds the lock during callbacks: libpulse asserts against taking
// it there.
void PaConnection::lock() CAT_NO_THREAD_SAFETY_ANALYSIS { libpulse().pa_threaded_mainloop_lock(loop_); }
void PaConnection::unlock() CAT_NO_THREAD_SAFETY_ANALYSIS { libpulse().pa_threaded_mainloop_unlock(loop_); }

PaConnection* PaConnection::connect(std::chrono::milliseconds timeout, bool forStreams) {
  auto* connection = new PaConnection;
  if (connection->start(timeout, forStreams)) return connection;
  delete connection;
  return nullptr;
}

bool PaConnection::start(std::chrono::milliseconds timeout, bool forStreams) {
  loop_ = libpulse().pa_threaded_mainloop_new();
  if (!loop_) return false;
  pa_proplist* props = libpulse().pa_proplist_new();
  libpulse().pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "corvanelle-audio-tap");
  // Setting up the shared memory that streams' audio passes through costs a connection's
  // start about half a millisecond, and brings nothing where no audio passes.
  if (!forStreams) libpulse().pa_proplist_sets(props, PA_PROP_CONTEXT_FORCE_DISABLE_SHM, "yes");
  context_ = libpulse().pa_context_new_with_proplist(libpulse().pa_threaded_mainloop_get_api(loop_),
                                                     "corvanelle-audio-tap", props);
  libpulse().pa_proplist_free(props);
  if (!context_) return false;
  // No lock is needed up to the start of the loop, as no other thread knows the context yet.
  libpulse().pa_context_set_state_callback(context_, &PaConnection::onState, this);
  libpulse().pa_context_set_subscribe_callback(context_, &PaConnection::Events::onEvent, this);
  // Never start a server: a system without one has none.
  if (libpulse().pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
  {
    // A new thread inherits the signal mask of its creator, so what this scope blocks stays
    // blocked on the loop thread.
    StopSignalsBlocked blocked;
    if (libpulse().pa_threaded_mainloop_start(loop_) < 0) return false;
  }
  // Released when start returns, before connect deletes a failed connection: the destructor joins
  // the loop thread, which could not finish while this thread held the lock.
  Lock lock(*this);
  const bool ready = waitUntil([&] { return libpulse().pa_context_get_state(context_) == PA_CONTEXT_READY; }, timeout);
  if (!ready) return false;
  ownClient_ = libpulse().pa_context_get_index(context_);
  // Covers each kind of object that fetch reads. A list added there needs its bit here, or its
  // changes would not make the mirror stale.
  const auto mask = static_cast<pa_subscription_mask_t>(
      PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK_INPUT |
      PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_MODULE |
      PA_SUBSCRIPTION_MASK_SERVER);
  if (pa_operation* op = libpulse().pa_context_subscribe(context_, mask, nullptr, nullptr))
    libpulse().pa_operation_unref(op);
  return true;
}

PaConnection::~PaConnection() {
  // Joins the loop thread, so no other thread runs callbacks past this line and the rest needs no
  // lock. The caller must not hold the lock here.
  if (loop_) libpulse().pa_threaded_mainloop_stop(loop_);
  if (context_) {
    // Our own disconnect is no loss to tell.
    libpulse().pa_context_set_state_callback(context_, nullptr, nullptr);
    libpulse().pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    libpulse().pa_context_disconnect(context_);
    libpulse().pa_context_unref(context_);
  }
  if (loop_) libpulse().pa_threaded_mainloop_free(loop_);
}

void PaConnection::onState(pa_context* context, void* data) {
  auto* self = static_cast<PaConnection*>(data);
  self->assertLocked();
  const pa_context_state_t state = libpulse().pa_context_get_state(context);
  // lost_ keeps the listener to one call per connection. It runs on the loop thread with the lock
  // held and so must not wait for the server.
  if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && !self->lost_) {
    self->lost_ = true;
    if (self->lostListener_) self->lostListener_();
  }
  self->wake();
}

void PaConnection::serverEvent(int type, std::uint32_t index) {
  ++changes_;
  // The type packs what changed and how: 0x12 is facility 2, a sink input, with kind 0x10, a
  // change. A new object has kind 0, so the kinds are compared, not tested as bits.
  const int facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const int kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT &&
      (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_CHANGE) && sinkInputListener_)
    sinkInputListener_(index);
  if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && kind == PA_SUBSCRIPTION_EVENT_REMOVE && sourceRemovedListener_)
    sourceRemovedListener_(index);
  wake();
}

bool PaConnection::isConnected() const { return libpulse().pa_context_get_state(context_) == PA_CONTEXT_READY; }

// Wakes all waiting threads at once, whatever they wait for; each has to check its own condition
// again.
void PaConnection::wake() { libpulse().pa_threaded_mainloop_signal(loop_, 0); }

void PaConnection::waitForEvent() { libpulse().pa_threaded_mainloop_wait(loop_); }

// The lock must be held exactly once, and body must not throw, or the lock is not taken again.
// What was read under the lock before may be out of date afterwards.
void PaConnection::withoutLock(const std::function<void()>& body) {
  libpulse().pa_threaded_mainloop_unlock(loop_);
  body();
  libpulse().pa_threaded_mainloop_lock(loop_);
}

namespace {

// Lives on the stack of waitUntil, which frees the timer before it returns, so onTime cannot reach
// a dead Deadline.
struct Deadline {
  pa_threaded_mainloop* loop;
  bool passed = false;
  static void onTime(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
    auto* self = static_cast<Deadline*>(data);
    self->passed = true;
    libpulse().pa_threaded_mainloop_signal(self->loop, 0);
  }
};

}  // namespace

// Needs the lock, which is let go during each sleep and held again whenever done runs. Returns
// true only when done did.
bool PaConnection::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  Deadline deadline{loop_};
  const auto micros = static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
  pa_time_event* timer =
      libpulse().pa_context_rttime_new(context_, libpulse().pa_rtclock_now() + micros, &Deadline::onTime, &deadline);
  bool result = false;
  for (;;) {
    // Tested before the connection and the deadline: an answer that came together with the timeout
    // still counts.
    if (done()) {
      result = true;
      break;
    }
    const pa_context_state_t state = libpulse().pa_context_get_state(context_);
    // Without a timer nothing would be sure to end the sleep, so done gets a single check.
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED || deadline.passed || !timer) break;
    libpulse().pa_threaded_mainloop_wait(loop_);
  }
  if (timer) libpulse().pa_threaded_mainloop_get_api(loop_)->time_free(timer);
  return result;
}

// ---- requests --------------------------------------------------------------------------

namespace {

// What one request answers, kept alive until its callback has run even when the waiter
// has given up.
struct Answer {
  PaConnection* connection = nullptr;
  bool done = false;
  bool success = false;
  std::uint32_t index = kPaNoIndex;
  int error = 0;  // the server's, when it refused

  static void onSuccess(pa_context* context, int success, void* data) {
    auto* self = static_cast<Answer*>(data);
    self->connection->assertLocked();
    self->done = true;
    self->success = success != 0;
    // The context keeps only its latest error, so it is read here, before another request replaces
    // it.
    if (!self->success) self->error = libpulse().pa_context_errno(context);
    self->connection->wake();
  }
  static void onIndex(pa_context*, std::uint32_t index, void* data) {
    auto* self = static_cast<Answer*>(data);
    self->connection->assertLocked();
    self->done = true;
    self->index = index;
    self->success = index != PA_INVALID_INDEX;
    self->connection->wake();
  }
};

// Waits for the answer; an answer that comes too late is dropped with the operation.
bool await(PaConnection& connection, pa_operation* op, const std::shared_ptr<Answer>& answer)
    CAT_REQUIRES_RELEASING(loopLock) {
  if (!op) return false;
  // The operation's state is watched too, because a lost connection cancels it without running the
  // callback.
  connection.waitUntil([&] { return answer->done || libpulse().pa_operation_get_state(op) != PA_OPERATION_RUNNING; },
                       kRequestTimeout);
  if (!answer->done) {
    libpulse().pa_operation_cancel(op);
    // The callback never runs after a cancel: the answer may go.
  }
  libpulse().pa_operation_unref(op);
  return answer->done && answer->success;
}

}  // namespace

std::optional<std::uint32_t> PaConnection::loadModule(const std::string& name, const std::string& arguments) {
  auto answer = std::make_shared<Answer>();
  answer->connection = this;
  pa_operation* op =
      libpulse().pa_context_load_module(context_, name.c_str(), arguments.c_str(), &Answer::onIndex, answer.get());
  if (!await(*this, op, answer)) return std::nullopt;
  ++changes_;
  return answer->index;
}

bool PaConnection::unloadModule(std::uint32_t index) {
  auto answer = std::make_shared<Answer>();
  answer->connection = this;
  // Raised before the answer is known: a request that times out may still have been carried out,
  // so the mirror has to be read again either way.
  ++changes_;
  return await(*this, libpulse().pa_context_unload_module(context_, index, &Answer::onSuccess, answer.get()), answer);
}

bool PaConnection::moveSinkInput(std::uint32_t input, const std::string& sinkName) {
  auto answer = std::make_shared<Answer>();
  answer->connection = this;
  ++changes_;
  return await(*this,
               libpulse().pa_context_move_sink_input_by_name(context_, input, sinkName.c_str(), &Answer::onSuccess,
                                                             answer.get()),
               answer);
}

bool PaConnection::moveSourceOutput(std::uint32_t output, const std::string& sourceName, int* error) {
  auto answer = std::make_shared<Answer>();
  answer->connection = this;
  ++changes_;
  const bool moved = await(*this,
                           libpulse().pa_context_move_source_output_by_name(context_, output, sourceName.c_str(),
                                                                            &Answer::onSuccess, answer.get()),
                           answer);
  // 0 when no answer came, so a caller can tell a refusal from silence.
  if (error) *error = answer->error;
  return moved;
}

bool PaConnection::forgetStreamMemory(const std::string& name) {
  auto answer = std::make_shared<Answer>();
  answer->connection = this;
  // The list ends with a null pointer. changes_ is left alone, as the mirror holds none of what is
  // deleted here.
  const char* names[] = {name.c_str(), nullptr};
  return await(*this, libpulse().pa_ext_stream_restore_delete(context_, names, &Answer::onSuccess, answer.get()),
               answer);
}

bool PaConnection::restartSink(const std::string& sinkName) {
  for (const int suspend : {1, 0}) {
    auto answer = std::make_shared<Answer>();
    answer->connection = this;
    if (!await(*this,
               libpulse().pa_context_suspend_sink_by_name(context_, sinkName.c_str(), suspend, &Answer::onSuccess,
                                                          answer.get()),
               answer))
      return false;
  }
  return true;
}

// ---- the mirror ----------------------------------------------------------------------

struct PaConnection::Fetch {
  PaConnection* connection = nullptr;
  PaMirror mirror;
  // Lists still to come. fetch counts them after sending, which is in time because no callback can
  // run until its wait lets the lock go.
  int pending = 0;
  bool failed = false;

  void finished(int eol) {
    // libpulse calls once per object with eol 0, then once more with eol above 0, or below 0 on an
    // error. A failed list is counted off too, so that the wait does not run to its timeout.
    if (eol < 0) failed = true;
    if (eol != 0) {
      --pending;
      connection->assertLocked();  // the server's answers come on the loop thread
      connection->wake();
    }
  }
  static void onServer(pa_context*, const pa_server_info* info, void* data) {
    auto* self = static_cast<Fetch*>(data);
    if (info) {
      self->mirror.serverName = textOf(info->server_name);
      self->mirror.defaultSinkName = textOf(info->default_sink_name);
      self->mirror.defaultSourceName = textOf(info->default_source_name);
      self->mirror.rate = info->sample_spec.rate;
    }
    // Server info comes in a single call without an eol, so one is made up: 1 when it arrived, -1
    // when it did not.
    self->finished(info ? 1 : -1);
  }
  static void onClient(pa_context*, const pa_client_info* info, int eol, void* data) {
    auto* self = static_cast<Fetch*>(data);
    if (info) self->mirror.clients[info->index] = PaClient{info->index, propsOf(info->proplist)};
    // The other lists are still coming: their time is /proc's for the new clients.
    if (eol > 0) identifyClientsAhead(self->mirror.clients, self->connection->clientIdentities_);
    self->finished(eol);
  }
  // info is null in the closing call. The members are filled by position, so their order has to
  // follow the declaration of PaSink; the same holds for the structs in the callbacks below.
  static void onSink(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* self = static_cast<Fetch*>(data);
    if (info)
      self->mirror.sinks[info->index] = PaSink{
          info->index,        textOf(info->name),      textOf(info->description), info->state == PA_SINK_SUSPENDED,
          info->owner_module, propsOf(info->proplist), info->sample_spec.rate};
    self->finished(eol);
  }
  static void onSource(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* self = static_cast<Fetch*>(data);
    if (info)
      self->mirror.sources[info->index] = PaSource{info->index,
                                                   textOf(info->name),
                                                   textOf(info->description),
                                                   info->sample_spec.channels,
                                                   info->sample_spec.rate,
                                                   info->monitor_of_sink};
    self->finished(eol);
  }
  static void onSinkInput(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
    auto* self = static_cast<Fetch*>(data);
    if (info)
      self->mirror.sinkInputs[info->index] = PaSinkInput{info->index,        info->client,      info->sink,
                                                         info->owner_module, info->corked != 0, propsOf(info->proplist),
                                                         info->sink_usec};
    self->finished(eol);
  }
  static void onSourceOutput(pa_context*, const pa_source_output_info* info, int eol, void* data) {
    auto* self = static_cast<Fetch*>(data);
    if (info)
      self->mirror.sourceOutputs[info->index] = PaSourceOutput{info->index, info->client, propsOf(info->proplist)};
    self->finished(eol);
  }
  static void onModule(pa_context*, const pa_module_info* info, int eol, void* data) {
    auto* self = static_cast<Fetch*>(data);
    if (info) self->mirror.modules[info->index] = PaModule{info->index, textOf(info->name), textOf(info->argument)};
    self->finished(eol);
  }
};

bool PaConnection::fetch() {
  // Shared with the callbacks, which may still run after a timeout.
  auto fetch = std::make_shared<Fetch>();
  fetch->connection = this;
  // Taken before the requests go out: if changes_ is 7 here and an event makes it 8 during the
  // wait, fetchedAt_ becomes 7, and the next freshMirror fetches again.
  const std::uint64_t changesAtStart = changes_;
  std::vector<pa_operation*> ops = {
      libpulse().pa_context_get_server_info(context_, &Fetch::onServer, fetch.get()),
      libpulse().pa_context_get_client_info_list(context_, &Fetch::onClient, fetch.get()),
      libpulse().pa_context_get_sink_info_list(context_, &Fetch::onSink, fetch.get()),
      libpulse().pa_context_get_source_info_list(context_, &Fetch::onSource, fetch.get()),
      libpulse().pa_context_get_sink_input_info_list(context_, &Fetch::onSinkInput, fetch.get()),
      libpulse().pa_context_get_source_output_info_list(context_, &Fetch::onSourceOutput, fetch.get()),
      libpulse().pa_context_get_module_info_list(context_, &Fetch::onModule, fetch.get()),
  };
  for (pa_operation* op : ops)
    if (op) ++fetch->pending;
  const bool complete = waitUntil([&] { return fetch->pending == 0; }, kRequestTimeout);
  for (pa_operation* op : ops) {
    if (!op) continue;
    if (libpulse().pa_operation_get_state(op) == PA_OPERATION_RUNNING) libpulse().pa_operation_cancel(op);
    libpulse().pa_operation_unref(op);
  }
  // After a timeout or a failed list, mirror_ keeps its previous content whole.
  if (!complete || fetch->failed || fetch->pending != 0) return false;
  mirror_ = std::move(fetch->mirror);
  fetchedAt_ = changesAtStart;
  ++generation_;
  if (mirrorListener_) mirrorListener_(mirror_);
  return true;
}

// Lets the lock go while it fetches. The reference is to the member itself, so its content can
// change whenever the lock is released again.
const PaMirror& PaConnection::freshMirror() {
  // After a failed fetch, fetchedAt_ goes to 0, below a changes_ that has counted anything, so the
  // next call tries again. The caller gets the last mirror read, which may be old, or empty if
  // none was read.
  if (fetchedAt_ != changes_ && isConnected() && !fetch()) fetchedAt_ = 0;
  return mirror_;
}
