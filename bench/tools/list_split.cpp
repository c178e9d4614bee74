// One piece of what a listing does beside its talk with the server, alone in a fresh process,
// so that the benchmark can tell what each piece adds to a process that does nothing
// (`none`, linked as the program is): ICU's first case folding, of a name that is not plain
// ASCII (`icu`: ASCII needs no ICU), the walk of the cgroup hierarchies (`cgroup`),
// and the walk of /proc that describes the running applications, the cgroup walk included
// (`proc`). The benchmark times each from fork to exit, like the listing itself.
#include <cstdio>
#include <cstring>

#include "audio/text_rules.h"
#include "platform/linux/proc_workspace.h"
#include "platform/linux/process_identity.h"

int main(int argc, char** argv) {
  const char* piece = argc > 1 ? argv[1] : "none";
  std::size_t told = 0;  // printed, so that no piece is optimised away
  if (std::strcmp(piece, "icu") == 0) {
    told = caseInsensitiveKey("Corvanelle Spieler \u00DC").size();
  } else if (std::strcmp(piece, "cgroup") == 0) {
    told = readCgroupMembership().unifiedPath.size();
  } else if (std::strcmp(piece, "proc") == 0) {
    ProcWorkspace workspace;
    told = workspace.runningApplications().size();
  } else if (std::strcmp(piece, "none") != 0) {
    std::fprintf(stderr, "usage: list_split none|icu|cgroup|proc\n");
    return 64;
  }
  std::printf("%zu\n", told);
  return 0;
}
