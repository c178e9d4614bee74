#pragma once
// The survey of /proc behind a listing: which processes of this user there are, and what
// /proc tells of each before the sound server's word on them, read on a few workers side by
// side.

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/stop_flag.h"
#include "platform/linux/process_identity.h"

// What /proc shows of one process of this user, before the sound server's word on it.
struct ProcFacts {
  std::string appId;                      // of its sandbox or its cgroup; "" when it has none
  bool launcher = false;                  // the first process of its pid namespace
  bool named = false;                     // the executable and the process name were read
  std::optional<std::string> executable;  // absent for a kernel thread or a process that has gone
  std::optional<std::string> processName;
};

// The processes of /proc in pid order, each with its facts: every process, or in a desktop
// session those of its application units (applicationPids).
struct ProcSurvey {
  std::vector<std::int32_t> pids;
  std::vector<std::optional<ProcFacts>> facts;
  CgroupMembership cgroups;
};

inline constexpr std::size_t kPidsPerWorker = 128;
inline constexpr std::size_t kMaxWorkers = 4;

// Runs work(first, step) on a few workers that share a long list of processes, since the
// kernel answers the lookups of different processes side by side: worker k takes the
// indexes k, k + step, ... A list shorter than fewest is not worth the workers' start.
template <typename Work>
void inWorkers(std::size_t count, const Work& work, std::size_t fewest = kPidsPerWorker) {
  const std::size_t workers =
      count < fewest ? 1 : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxWorkers);
  std::vector<std::thread> threads;
  {
    // Stop signals stay with the threads that wait for them.
    StopSignalsBlocked blocked;
    for (std::size_t worker = 1; worker < workers; ++worker) threads.emplace_back(work, worker, workers);
  }
  work(0, workers);
  for (auto& thread : threads) thread.join();
}

// Reads the executable and the process name of a process folder.
void readNames(const std::string& folder, ProcFacts& facts);
// One process asked for by pid: of an audio client, whose claim is its app id and which counts
// even as a sandbox's launcher, only its names are read.
std::optional<ProcFacts> readFactsOf(std::int32_t pid, const std::string& procRoot, uid_t user, bool hasClient);
// Every process of this user in procRoot; walksCgroups: the app ids from one walk of this
// system's cgroup hierarchies, and in a desktop session only its application units' processes.
ProcSurvey surveyProc(const std::string& procRoot, uid_t user, bool walksCgroups);
// The survey that surveyProcAhead started, if it did and nobody took it yet.
std::optional<ProcSurvey> takeSurveyAhead();

// Starts reading /proc for the next runningApplications() of a ProcWorkspace of this
// system, on a thread of its own, so that a listing reads it while it connects to the sound
// server. What depends on the server's word (the processes of its audio clients) is read
// when the listing asks.
void surveyProcAhead();
