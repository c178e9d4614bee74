/*
 * Answers questions about audio objects from a mirrored server state: object ids are turned back
 * into input sources, whose properties are read from the mirror, and clients are matched to
 * processes. The client part shares a PaClientIdentities cache between calls. identifyClientsAhead
 * may fill it on a thread of its own; paClientProcesses waits for that work, drops the clients
 * that are gone and reads /proc for those still unknown. The cache's lock is let go during waits
 * and /proc reads, because the thread needs it to store its results.
 */
#include "platform/pulse/pulse_objects.h"

#include <chrono>
#include <vector>

#include "base/stop_flag.h"
#include "platform/linux/client_identity.h"

const PaSource* inputSourceOfObject(const PaMirror& mirror, AudioObjectID object) {
  // sourceOfObject subtracts unsigned and yields some index for whatever id it gets, so the range
  // is tested before the index is used.
  if (!inObjectRange(object, kDeviceObjectBase)) return nullptr;
  const auto it = mirror.sources.find(sourceOfObject(object));
  if (it == mirror.sources.end() || !isInputSource(mirror, it->second)) return nullptr;
  return &it->second;
}

std::optional<ClientProcess> paClientProcess(const PaClient& client) {
  return clientProcessOf(clientReportOf(client.props, paPropText), ownSandbox());
}

namespace {

constexpr std::size_t kAheadFrom = 4;  // unknown clients: fewer cost less than a thread's start

bool knows(const PaClientIdentities& identities, std::uint32_t index, const PaProps& props)
    CAT_REQUIRES(identities.lock) {
  const auto known = identities.known.find(index);
  // An index whose properties have changed counts as unknown, so its process is read again.
  return known != identities.known.end() && known->second.props == props;
}

// Reads /proc for each client, then keeps what it found.
std::vector<std::optional<ClientProcess>> identify(const std::vector<PaClient>& clients,
                                                   PaClientIdentities& identities) {
  std::vector<std::optional<ClientProcess>> found;
  found.reserve(clients.size());
  for (const PaClient& client : clients) found.push_back(paClientProcess(client));
  // Taken only after the /proc reads, so nobody waits for the lock through them. A client without
  // a process is stored too and is not read again while its properties stay the same.
  MutexLock lock(identities.lock);
  for (std::size_t i = 0; i < clients.size(); ++i)
    identities.known.insert_or_assign(clients[i].index, PaClientIdentities::Known{clients[i].props, found[i]});
  return found;
}

}  // namespace

PaClientIdentities::~PaClientIdentities() {
  std::shared_future<void> running;
  {
    // The running thread uses this object and needs its lock to finish: the future is copied under
    // the lock and waited for outside it, as waiting inside would deadlock.
    MutexLock guard(lock);
    running = ahead;
  }
  if (running.valid()) running.wait();
}

void identifyClientsAhead(const std::map<std::uint32_t, PaClient>& clients, PaClientIdentities& identities) {
  std::vector<PaClient> unknown;
  MutexLock lock(identities.lock);
  // One at a time; and a finished one may go without waiting for anything.
  if (identities.ahead.valid() && identities.ahead.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    return;
  for (const auto& [index, client] : clients)
    if (!knows(identities, index, client.props)) unknown.push_back(client);
  // With three unknown clients nothing is started and paClientProcesses reads them itself; with
  // four the thread starts.
  if (unknown.size() < kAheadFrom) return;
  StopSignalsBlocked blocked;
  // Letting go of the last future of a running std::async call blocks until it ends, and that work
  // needs the lock held here; the check above rules this out. The clients are moved in, as the
  // thread outlives this call.
  identities.ahead = std::async(std::launch::async, [&identities, unknown = std::move(unknown)] {
                       identify(unknown, identities);
                     }).share();
}

PaClientProcesses paClientProcesses(const PaMirror& mirror, PaClientIdentities& identities) {
  std::shared_future<void> ahead;
  {
    MutexLock lock(identities.lock);
    ahead = identities.ahead;
  }
  if (ahead.valid()) ahead.wait();
  std::map<std::uint32_t, const PaProps*> told;
  // The clients go in first: emplace keeps an existing entry, so an input's properties count only
  // for a client the mirror lacks. The pointers lead into the mirror, which must stay unchanged
  // during the call.
  for (const auto& [index, client] : mirror.clients) told.emplace(index, &client.props);
  for (const auto& [index, input] : mirror.sinkInputs)
    if (input.client != kPaNoIndex) told.emplace(input.client, &input.props);
  PaClientProcesses table;
  std::vector<PaClient> unknown;
  {
    MutexLock lock(identities.lock);
    std::erase_if(identities.known, [&](const auto& entry) { return !told.count(entry.first); });
    for (const auto& [index, props] : told) {
      if (knows(identities, index, *props))
        table.emplace(index, identities.known.at(index).process);
      else
        unknown.push_back(PaClient{index, *props});
    }
  }
  const auto found = identify(unknown, identities);
  for (std::size_t i = 0; i < unknown.size(); ++i) table.emplace(unknown[i].index, found[i]);
  return table;
}

PaPidOfClient pidInTable(const PaClientProcesses& table) {
  // The function refers to the table and does not copy it, so the table must outlive it.
  return [&table](const PaClient& client) -> std::optional<ClientProcess> {
    const auto found = table.find(client.index);
    return found != table.end() ? found->second : std::nullopt;
  };
}

OSStatus readSystemObject(const PaMirror& mirror, AudioObjectPropertySelector selector, PropertyValue* value) {
  if (selector == kAudioHardwarePropertyDevices) {
    std::vector<AudioObjectID> ids;
    for (std::uint32_t index : inputSourceIndexes(mirror)) ids.push_back(sourceObjectId(index));
    return putIds(*value, ids);
  }
  if (selector == kAudioHardwarePropertyDefaultInputDevice) {
    const auto source = defaultInputSource(mirror);
    return putScalar<AudioObjectID>(*value, source ? sourceObjectId(*source) : kAudioObjectUnknown);
  }
  return kAudioHardwareUnknownPropertyError;
}

OSStatus readDeviceObject(const PaMirror& mirror, AudioObjectID object, const AudioObjectPropertyAddress& address,
                          PropertyValue* value) {
  const PaSource* source = inputSourceOfObject(mirror, object);
  if (!source) return kAudioHardwareBadObjectError;
  switch (address.mSelector) {
    case kAudioDevicePropertyStreamConfiguration:
      if (address.mScope != kAudioObjectPropertyScopeInput) return kAudioHardwareUnknownPropertyError;
      return putBufferList(*value, source->channels);
    case kAudioObjectPropertyName:
      return putText(*value, source->description.empty() ? source->name : source->description);
    case kAudioDevicePropertyDeviceUID: return putText(*value, source->name);
    case kAudioDevicePropertyNominalSampleRate:
      // A source that reports no rate is given the server's.
      return putScalar<double>(*value, source->rate > 0 ? source->rate : serverRate(mirror));
    default: return kAudioHardwareUnknownPropertyError;
  }
}
