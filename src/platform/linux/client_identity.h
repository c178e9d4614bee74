#pragma once
// Which process an audio client stands for, from what the sound server reports about it.
//
// The server and this program may see different pid spaces: inside a Flatpak sandbox the
// program has a pid namespace and a /proc of its own, while the server reports the kernel's
// pids as it sees them (pipewire.sec.pid) and each client's own claim (application.process.id)
// in the client's view. So a pid is taken in the view it belongs to: the server's for clients
// outside the program's sandbox, the program's own for clients in the same sandbox.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The sandbox the program runs in, as the server tells sandboxes apart: the Flatpak app id
// of its /.flatpak-info; empty outside any.
struct OwnSandbox {
  std::string appId;
  bool sandboxed() const { return !appId.empty(); }
};
// rootFolder stands for "/".
OwnSandbox readOwnSandbox(const std::string& rootFolder = "/");
// This process's, read once.
const OwnSandbox& ownSandbox();

// What the server reports about one client.
struct ClientReport {
  std::optional<std::int64_t> kernelPid;   // pipewire.sec.pid, in the server's pid view
  std::optional<std::int64_t> claimedPid;  // application.process.id, in the client's own view
  bool viaPulseServer = false;             // relayed by the PulseAudio-protocol server (client.api)
  std::string_view sandboxAppId;           // the Flatpak id the server found for a sandboxed client
  std::string_view binary;                 // application.process.binary, the client's word
};
// From client properties as a server lists them (PipeWire's, or a PulseAudio proplist,
// which pipewire-pulse fills with the same keys). The text views point into props.
template <typename Props, typename Text>
ClientReport clientReportOf(const Props& props, Text text);

// Whose view the pid of a client is in.
enum class PidView {
  none,        // no pid that this program can use
  server,      // the server's: the kernel's pid, or a claim that only the server relays
  ownSandbox,  // this program's: a claim of a client in the program's own sandbox
  // a claim in the pid view of another sandbox, which only its outside pid names to us
  otherSandbox,
};
struct ClientPid {
  PidView view = PidView::none;
  std::int32_t pid = 0;
  friend bool operator==(const ClientPid&, const ClientPid&) = default;
};
// The pid a client stands for, as the server reports it:
// - a sandboxed client in the program's own sandbox: its claim, in the program's view;
// - another sandboxed client: the kernel's pid; its claim, a pid of its own sandbox, when only
//   the PulseAudio-protocol server knows it;
// - a client that the PulseAudio-protocol server relays: the application it names, unless
//   that is the server itself;
// - else the kernel's pid, and failing that (a PulseAudio server tells none) the claim.
ClientPid clientPid(const ClientReport& report, const OwnSandbox& own);

// The process a client stands for, with /proc consulted where it shows that pid: whether it
// is the sound system's own, whether a claim names a live process of this user, and the
// application root. In the server's view inside a sandbox /proc shows other processes under
// those numbers: nothing is read for them, and the client's binary tells the sound system's
// own connections. Outside any sandbox, a claim of another sandbox is the process whose
// NSpid ends with it, in a sandbox of that app id (none when no one process is). procRoot
// stands for "/proc".
struct ClientProcess {
  std::int32_t pid = 0;
  bool inOwnView = true;  // /proc describes it; false: only the server knows it
  friend bool operator==(const ClientProcess&, const ClientProcess&) = default;
};
std::optional<ClientProcess> clientProcessOf(const ClientReport& report, const OwnSandbox& own,
                                             const std::string& procRoot = "/proc");
// Whether a client is an application's, whether or not its process is known (a claim not
// believed): not one of the sound system's own connections (the server, its session manager,
// the PulseAudio-protocol server's own), whose streams no application plays.
bool isApplicationClient(const ClientReport& report, const OwnSandbox& own, const std::string& procRoot = "/proc");

// ---- template definitions -------------------------------------------------------------

std::optional<std::int64_t> pidNumber(std::string_view text);

// The process, among /proc's, that has pid innerPid in a pid namespace of its own and runs in
// a Flatpak sandbox of appId; absent when none or several do.
std::optional<std::int32_t> processOfSandboxPid(std::int32_t innerPid, std::string_view appId,
                                                const std::string& procRoot = "/proc");
// The pids of the "NSpid:" line of /proc/PID/status, outermost first; empty when none.
std::vector<std::int64_t> nspidsOfStatus(std::string_view status);

template <typename Props, typename Text>
ClientReport clientReportOf(const Props& props, Text text) {
  ClientReport report;
  report.kernelPid = pidNumber(text(props, "pipewire.sec.pid"));
  report.claimedPid = pidNumber(text(props, "application.process.id"));
  report.viaPulseServer = text(props, "client.api") == "pipewire-pulse";
  if (text(props, "pipewire.access") == "flatpak") report.sandboxAppId = text(props, "pipewire.access.portal.app_id");
  report.binary = text(props, "application.process.binary");
  return report;
}
