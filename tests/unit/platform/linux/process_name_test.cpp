// The name a person knows a program by: never the kernel's 15-byte cut.

#include "platform/linux/process_name.h"

#include <gtest/gtest.h>

namespace {

struct NameCase {
  const char* what;
  const char* comm;
  const char* executable;
  const char* argv0;
  const char* name;
};

TEST(ProcessName, TheKernelsCutNameIsCompletedFromTheExecutableOrArgv0) {
  // A name of 15 bytes may or may not be cut, so it is replaced only by a file name that begins
  // with it. "jack_simple_cli" has 15 bytes and begins "jack_simple_client", so it is completed;
  // "AudioServiceHlp" has 15 too, but "browser" doesn't begin with it, so it stays.
  const NameCase cases[] = {
      {"a short name as it is", "pw-play", "/usr/bin/pw-play", "pw-play", "pw-play"},
      {"cut: the executable's file name", "jack_simple_cli", "/usr/bin/jack_simple_client", "jack_simple_client",
       "jack_simple_client"},
      {"cut, the executable named otherwise: argv[0]'s", "my-long-player-", "/usr/bin/python3.11",
       "/opt/app/my-long-player-daemon", "my-long-player-daemon"},
      {"a 15-byte name that is whole", "exactly15bytes!", "/usr/bin/exactly15bytes!", "exactly15bytes!",
       "exactly15bytes!"},
      {"a program that renamed itself keeps its name", "AudioServiceHlp", "/usr/lib/browser/browser",
       "/usr/lib/browser/browser", "AudioServiceHlp"},
      {"nothing else known", "jack_simple_cli", "", "", "jack_simple_cli"},
  };
  for (const auto& c : cases) EXPECT_EQ(processName(c.comm, c.executable, c.argv0), c.name) << c.what;
}

struct DisplayCase {
  const char* what;
  // No entry is nullopt; an entry with an empty Name is "", and both must fall through to the next
  // source.
  std::optional<std::string> desktopName;
  const char* clientName;
  const char* processName;
  const char* executable;
  const char* shown;
};

TEST(DisplayName, DesktopEntryThenAudioClientThenProcess) {
  // The client's name is dropped only when it equals the executable's file name: "pw-cat" matches
  // /usr/bin/pw-cat and yields to "pw-play", while "Speech Reader" differs from "python3.11" and
  // is kept.
  const DisplayCase cases[] = {
      {"the desktop entry's Name first", "Web Browser", "Browser Audio", "browser", "/usr/bin/browser", "Web Browser"},
      {"then what the audio client declares", std::nullopt, "Speech Reader", "python3", "/usr/bin/python3.11",
       "Speech Reader"},
      {"an empty Name counts as none", "", "Player", "player", "/usr/bin/player", "Player"},
      {"then the process name", std::nullopt, "", "sox", "/usr/bin/sox", "sox"},
      {"a declared name that is the executable's file name is the library's default: the process name", std::nullopt,
       "pw-cat", "pw-play", "/usr/bin/pw-cat", "pw-play"},
      {"which, cut by the kernel, is completed anyway", std::nullopt, "jack_simple_client", "jack_simple_client",
       "/usr/bin/jack_simple_client", "jack_simple_client"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(displayName(c.desktopName, c.clientName, c.processName, c.executable), c.shown) << c.what;
}

}  // namespace
