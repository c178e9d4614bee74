#pragma once
// The running applications of a Linux session: the user's processes in /proc, named and
// classed by their desktop entries.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/workspace.h"

class ProcWorkspace final : public Workspace {
 public:
  // /proc and this system's cgroup hierarchies, and the desktop entries of $XDG_DATA_HOME
  // and $XDG_DATA_DIRS.
  ProcWorkspace();
  // procRoot stands for /proc, whose PID/cgroup files alone tell where processes sit;
  // applicationFolders are the folders of desktop entries, the one that wins first;
  // nameLocales the locales whose names an entry is asked for, best first (nameLocales()).
  ProcWorkspace(std::string procRoot, std::vector<std::string> applicationFolders,
                std::vector<std::string> nameLocales = {});

  // The processes of this user that matter to a listing or a choice of target: those with
  // an app id and those with audio clients, but for the first process of a pid namespace
  // (a sandbox's launcher) that is no audio client itself; the rest, shown nowhere, are not read beyond
  // their owner and app id. Each runs an executable (kernel threads do not) and is told
  // by pid: the executable from /proc/PID/exe; the bundle identifier is the process's app
  // id, absent when it has none; the display name is the Name of the desktop entry with
  // that id (in the user's language where it has one), else the application.name its audio client declares, else the
  // process name (never cut to the kernel's 15 bytes); the activation policy is regular for an application shown in
  // menus (an entry that is neither NoDisplay nor Hidden) and prohibited (background) for everything else.
  std::vector<RunningApplication> runningApplications() override;
  // The processes with audio clients as the sound system tells them, asked once per question:
  // the app id is taken as it is, and /proc is not read for it again. A process that /proc
  // does not show (a pid in the server's view only, outside the program's sandbox) or cannot
  // describe is described from what its clients declare: its binary as the executable, its
  // desktop entry's Name, else the declared application.name, else the binary, as its name.
  struct AudioClientProcess {
    std::string appId;
    std::string name;    // application.name, "" when none is declared
    std::string binary;  // application.process.binary, "" when none is declared
    bool inOwnView = true;
  };
  using AudioClients = std::function<std::map<std::int32_t, AudioClientProcess>()>;
  void setAudioClients(AudioClients clients) { audioClients_ = std::move(clients); }

  // Any process of this user that runs an executable, or of an audio client, described as
  // above, with its application root (process_tree.h) as the process whose application it is
  // part of.
  std::optional<RunningApplication> runningApplication(std::int32_t processIdentifier) override;

 private:
  std::string procRoot_;
  std::vector<std::string> applicationFolders_;
  std::vector<std::string> nameLocales_;
  uid_t user_;
  bool walksCgroups_ = false;
  AudioClients audioClients_;
};
