#pragma once
// A guardian: a process that undoes what the program did to the sound server, however the
// program ends. It runs in a session of its own (a signal to the program's process group
// does not reach it), in /, with none of the program's files open (above all not the PCM
// pipe, whose reader waits for its end): its standard input is one end of a socket whose
// other end the program keeps, its standard output and error are /dev/null. The kernel closes
// the program's end on any exit, SIGKILL included; the guardian takes that end, without a
// word of dismissal before it, as its cue.

#include <sys/types.h>

#include <string_view>

struct GuardianProcess {
  pid_t pid = -1;
  int socket = -1;  // our end; -1 when none runs
};

// Forks a guardian that runs body(data) with every signal at its default and none blocked,
// then leaves. Between the fork and body only async-signal-safe calls are made, so this may
// be called while other threads run, if body keeps to such calls too (an exec); a body that
// does more must be launched before the program starts threads. pid -1 when it cannot start.
GuardianProcess launchGuardian(void (*body)(void* data), void* data);
// Sends all of the text; false when the guardian is gone. Never raises SIGPIPE.
bool tellGuardian(const GuardianProcess& guardian, std::string_view text);
// Closes our end: a guardian not dismissed acts now.
void releaseGuardian(GuardianProcess& guardian);
// Waits a little (about 100 ms at most) for a dismissed guardian to leave, so that no
// zombie stays while the program runs on.
void reapGuardian(pid_t pid);
