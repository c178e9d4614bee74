#pragma once
// The audio objects a PulseAudio server shows through the audio hardware boundary: input
// sources (kDeviceObjectBase + the source's index + 1, as index 0 is a source's too) and
// process objects (one per process with a client), with their properties.

#include <cstdint>
#include <future>
#include <map>
#include <optional>

#include "audio/audio_hardware.h"
#include "base/thread_annotations.h"
#include "platform/object_ids.h"
#include "platform/property_value.h"
#include "platform/pulse/pulse_mirror.h"

inline AudioObjectID sourceObjectId(std::uint32_t source) { return kDeviceObjectBase + source + 1; }
inline std::uint32_t sourceOfObject(AudioObjectID object) { return object - kDeviceObjectBase - 1; }
// The input source an object stands for; nullptr when it is none (any more).
const PaSource* inputSourceOfObject(const PaMirror& mirror, AudioObjectID object);

// The process a client stands for, by what the server reports of it (client_identity.h;
// reads /proc where it shows the pid).
std::optional<ClientProcess> paClientProcess(const PaClient& client);

// The process of every client of the state, and of every client that its sink inputs name
// and it does not show yet (told by the input's own properties), by client index. Reads
// /proc: with the loop's lock let go (PaConnection::withoutLock), on a copy of the state.
using PaClientProcesses = std::map<std::uint32_t, std::optional<ClientProcess>>;
// What each client of one connection was found to be, kept while its properties stay the
// same: a client keeps its process, so /proc is read once per client, not once per question.
struct PaClientIdentities {
  struct Known {
    PaProps props;
    std::optional<ClientProcess> process;
  };
  Mutex lock;
  std::map<std::uint32_t, Known> known CAT_GUARDED_BY(lock);
  std::shared_future<void> ahead CAT_GUARDED_BY(lock);  // identifyClientsAhead's work
  PaClientIdentities() = default;
  PaClientIdentities(const PaClientIdentities&) = delete;
  PaClientIdentities& operator=(const PaClientIdentities&) = delete;
  ~PaClientIdentities();
};
PaClientProcesses paClientProcesses(const PaMirror& mirror, PaClientIdentities& identities);
// Starts telling the processes of the clients the identities do not know yet, on a thread of
// its own, when there are enough of them to be worth its start: a fetch calls it as soon as
// the clients' list has come, so /proc is read while the rest of the server's state comes.
void identifyClientsAhead(const std::map<std::uint32_t, PaClient>& clients, PaClientIdentities& identities);
// A client's process as the table has it (none for a client it lacks).
PaPidOfClient pidInTable(const PaClientProcesses& table);

// The properties of the system object (but its process object list, process_list.h) and of
// the input sources.
OSStatus readSystemObject(const PaMirror& mirror, AudioObjectPropertySelector selector, PropertyValue* value);
OSStatus readDeviceObject(const PaMirror& mirror, AudioObjectID object, const AudioObjectPropertyAddress& address,
                          PropertyValue* value);
