/*
 * Builds the bubblewrap command line that makes a test program look like a Flatpak app to the
 * audio server, and checks that the server takes it for one. The argument list ends before the
 * program, so callers append what is to run inside: the tone client, or the probe whose client
 * object is then looked up in a PipeWire dump. Which sockets and folders are bound comes from the
 * environment of the test process, so the graph's variables must be set before a list is built.
 */
#include "sandbox_support.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// What Flatpak writes for a running app; the access module needs the app's name.
std::string flatpakInfoFile(const std::string& appId) {
  const std::string path = scratchFolder() + "/flatpak-info-" + appId;
  // Written once per app id and then reused. The temporary stream closes at the end of the
  // statement, so the text is in the file before bwrap is given its path.
  if (!fs::exists(path))
    std::ofstream(path)
        << "[Application]\nname=" << appId
        << "\nruntime=runtime/org.freedesktop.Platform/x86_64/23.08\n\n[Instance]\ninstance-id=1234567\n";
  return path;
}

std::string envOr(const char* name, const std::string& fallback) {
  // Only an unset variable gives the fallback; one set to the empty string comes back empty.
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

void bindReadOnly(std::vector<std::string>& argv, const std::string& path) {
  // bwrap refuses to start when the source of a bind is missing, so such a path is skipped. It
  // keeps its name inside, which lets absolute paths in arguments work on both sides.
  if (!path.empty() && fs::exists(path)) argv.insert(argv.end(), {"--ro-bind", path, path});
}

// Returns a reference into the object, or to the shared empty one, so the object must outlive the
// result.
const nlohmann::json& propsOf(const nlohmann::json& object) {
  static const nlohmann::json empty = nlohmann::json::object();
  if (object.contains("info") && object["info"].contains("props") && object["info"]["props"].is_object())
    return object["info"]["props"];
  return empty;
}

std::string textProp(const nlohmann::json& props, const char* key) {
  if (!props.contains(key)) return "";
  const auto& value = props[key];
  // A number is turned into its JSON text, so a pid compares equal whether the dump holds 4321 or
  // "4321".
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

std::vector<std::string> sandboxArgv(const Sandbox& sandbox) {
  // Where Flatpak puts the runtime folder and the sockets.
  const std::string runtime = "/run/user/" + std::to_string(getuid());
  // bwrap applies these in order. The empty /tmp must come before the binds below, or it would
  // hide any bound folder that lies under /tmp.
  std::vector<std::string> argv{"bwrap",
                                "--unshare-pid",
                                "--die-with-parent",
                                "--proc",
                                "/proc",
                                "--dev",
                                "/dev",
                                "--ro-bind",
                                "/usr",
                                "/usr",
                                "--symlink",
                                "usr/lib",
                                "/lib",
                                "--symlink",
                                "usr/lib64",
                                "/lib64",
                                "--symlink",
                                "usr/bin",
                                "/bin",
                                "--symlink",
                                "usr/sbin",
                                "/sbin",
                                "--ro-bind",
                                "/etc",
                                "/etc",
                                "--tmpfs",
                                "/tmp",
                                "--ro-bind",
                                flatpakInfoFile(sandbox.appId),
                                "/.flatpak-info"};
  // The tone files and client configurations, the program and the test tools, and the
  // PipeWire stack under test with its configuration (the graph's environment names them).
  bindReadOnly(argv, scratchFolder());
  bindReadOnly(argv, CAT_E2E_BUILD_DIR);
  bindReadOnly(argv, stackPrefix());
  bindReadOnly(argv, envOr("PIPEWIRE_CONFIG_DIR", ""));
  argv.insert(argv.end(), {"--setenv", "XDG_RUNTIME_DIR", runtime, "--setenv", "PIPEWIRE_RUNTIME_DIR", runtime,
                           "--setenv", "HOME", "/tmp"});
  // Of the graph's folder nothing is inside.
  for (const char* name : {"PULSE_RUNTIME_PATH", "PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS", "CAT_GRAPH_DIR",
                           "XDG_CONFIG_HOME", "XDG_STATE_HOME", "PIPEWIRE_REMOTE"})
    argv.insert(argv.end(), {"--unsetenv", name});
  // With PIPEWIRE_REMOTE unset, a client looks for pipewire-0 in its runtime folder, which is
  // where the socket is bound.
  if (sandbox.pipewireSocket)
    argv.insert(argv.end(), {"--bind", envOr("PIPEWIRE_RUNTIME_DIR", "") + "/pipewire-0", runtime + "/pipewire-0"});
  if (sandbox.pulseSocket) {
    std::string server = envOr("PULSE_SERVER", "");
    // A bind needs a plain path: "unix:/a/native" becomes "/a/native".
    if (server.starts_with("unix:")) server.erase(0, 5);
    argv.insert(argv.end(), {"--bind", server, runtime + "/pulse/native", "--setenv", "PULSE_SERVER",
                             "unix:" + runtime + "/pulse/native"});
  }
  // Comes last so that a test's own values win over those set above; an entry without a value
  // removes the variable.
  for (const auto& [name, value] : sandbox.env) {
    if (value)
      argv.insert(argv.end(), {"--setenv", name, *value});
    else
      argv.insert(argv.end(), {"--unsetenv", name});
  }
  return argv;
}

std::vector<std::string> sandboxedHostArgv(const Sandbox& sandbox, int hostFrequency) {
  auto argv = sandboxArgv(sandbox);
  argv.insert(argv.end(), {CAT_E2E_TONE_CLIENT, std::to_string(hostFrequency), "--run"});
  return argv;
}

pid_t pidInItsNamespace(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("NSpid:")) continue;
    std::istringstream fields(line.substr(6));
    pid_t inner = 0;
    // NSpid lists the pids from the outer namespace to the innermost, so the last field wins:
    // "4321 3" gives 3. The result is 0 when the process is gone.
    for (pid_t field; fields >> field;) inner = field;
    return inner;
  }
  return 0;
}

std::vector<nlohmann::json> flatpakClientsOf(const nlohmann::json& dump, const std::string& appId) {
  std::vector<nlohmann::json> clients;
  for (const auto& object : dump) {
    if (object.value("type", "") != "PipeWire:Interface:Client") continue;
    const auto& props = propsOf(object);
    if (textProp(props, "pipewire.access") == "flatpak" && textProp(props, "pipewire.access.portal.app_id") == appId)
      clients.push_back(object);
  }
  return clients;
}

// The probe must stay connected, as its client object exists only that long; pw-mon and "pactl
// subscribe" both run on. With both sockets present, the native one is checked.
testing::AssertionResult serverSeesTheSandbox(const Sandbox& sandbox) {
  const std::string probe = sandbox.pipewireSocket ? "pw-mon" : "pactl";
  auto argv = sandboxArgv(sandbox);
  if (sandbox.pipewireSocket)
    argv.push_back("pw-mon");
  else
    argv.insert(argv.end(), {"pactl", "subscribe"});
  BackgroundProcess sandboxed(argv);
  pid_t outside = 0;
  // The process started here is bwrap, so the probe is searched for among its descendants.
  waitUntil([&] { return (outside = descendantRunning(sandboxed.pid(), probe)) > 0; }, std::chrono::milliseconds(3000));
  if (outside <= 0) return testing::AssertionFailure() << probe << " did not start in the sandbox";
  const pid_t inside = pidInItsNamespace(outside);
  // A native client is known by its connection's pid; a PulseAudio-protocol client by the pid
  // it declares, which is its pid inside.
  const auto isProbe = [&](const nlohmann::json& props) {
    if (sandbox.pipewireSocket) return textProp(props, "pipewire.sec.pid") == std::to_string(outside);
    // Pids inside are small and can recur in another sandbox, so the protocol and the binary must
    // match too.
    return textProp(props, "client.api") == "pipewire-pulse" &&
           textProp(props, "application.process.id") == std::to_string(inside) &&
           textProp(props, "application.process.binary") == "pactl";
  };
  nlohmann::json seen;
  waitUntil(
      [&] {
        // The match is copied, because the dump is gone after each try while the properties are
        // read later.
        for (const auto& object : pwDump())
          if (object.value("type", "") == "PipeWire:Interface:Client" && isProbe(propsOf(object))) seen = object;
        return !seen.is_null();
      },
      std::chrono::milliseconds(3000));
  if (seen.is_null()) return testing::AssertionFailure() << "the server shows no client of the sandboxed " << probe;
  const auto& props = propsOf(seen);
  if (textProp(props, "pipewire.access") != "flatpak" ||
      textProp(props, "pipewire.access.portal.app_id") != sandbox.appId)
    return testing::AssertionFailure() << "the sandboxed " << probe << " is not classified as Flatpak app "
                                       << sandbox.appId << ": " << props.dump();
  return testing::AssertionSuccess();
}
