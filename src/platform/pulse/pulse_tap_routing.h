#pragma once
// What makes a tap of a PulseAudio server hear the tapped processes. Muted, their sink inputs
// are moved into the tap sink. Unmuted, each input stays where it plays and a record stream on
// its monitor feeds the tap's mix, where that monitor hears all of it; the others are moved
// into a return sink per original sink, whose two loopbacks play what it gets on the original
// sink (for the listener) and into the tap sink (for the capture). Sink inputs that appear
// while it runs are routed too (routeNewInputs), and a moved input that its user moves
// elsewhere is moved back, its new sink being where it goes when the capture stops. Every
// module loaded and every input moved is told to the guardian first, so that a killed
// program's routes are undone. Where the server lets no stream be moved
// (PaTapRoute::recordMonitors), every tapped input is recorded on its monitor.
//
// With the server's lock held, never on its loop thread (loading a module waits for the
// server's answer).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/pulse/pulse_capture_stream.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_monitor_mix.h"
#include "platform/pulse/pulse_objects.h"
#include "platform/taps.h"

class PaTapGuardian;

// Loads a module and tells the guardian (which may be null); absent when the server refused.
std::optional<std::uint32_t> loadGuardedModule(PaConnection& connection, PaTapGuardian* guardian,
                                               const std::string& module, const std::string& arguments)
    CAT_REQUIRES_RELEASING(loopLock);
void unloadGuardedModule(PaConnection& connection, PaTapGuardian* guardian, std::uint32_t module)
    CAT_REQUIRES_RELEASING(loopLock);

// The sink-name prefix of every tap sink, this run's and others'.
std::string tapSinkPrefix();

class PaTapRouting {
 public:
  // tapSink: the tap sink's name; owner: the run's identity its sinks carry; mix: where
  // monitors are summed (unmuted taps only).
  PaTapRouting(PaConnection& connection, PaTapGuardian* guardian, TapSelection selection, std::string tapSink,
               std::string description, std::uint32_t rate, std::string owner, PaTapRoute route,
               std::shared_ptr<PaMonitorMix> mix);
  ~PaTapRouting() CAT_REQUIRES_RELEASING(loopLock);  // stops
  PaTapRouting(const PaTapRouting&) = delete;
  PaTapRouting& operator=(const PaTapRouting&) = delete;

  // Moves the tapped inputs there are now, and those that appear from then on.
  void start() CAT_REQUIRES_RELEASING(loopLock);
  void routeNewInputs() CAT_REQUIRES_RELEASING(loopLock);
  // The tap takes other processes from now on: inputs it no longer takes go back where they
  // came from (and their monitors end), those it takes now are routed.
  void select(TapSelection selection) CAT_REQUIRES_RELEASING(loopLock);
  // Every input back where it came from, then every module of the routes unloaded; every
  // monitor's stream ended.
  void stop() CAT_REQUIRES_RELEASING(loopLock);
  // The mix's clock (the tap sink's monitor) from its start, none once it stopped: it brings
  // silence in long blocks until a route is made, whose loopback plays into the tap sink.
  void setClock(PaCaptureStream* clock) CAT_REQUIRES(loopLock);

 private:
  struct Route {
    std::uint32_t originalSink = 0;
    std::string returnSinkName;
  };
  const Route* routeFor(std::uint32_t sink) CAT_REQUIRES_RELEASING(loopLock);
  // A route is about to play into the tap sink: the clock carries audio, in short blocks.
  void hurryClock() CAT_REQUIRES_RELEASING(loopLock);
  // Routes the tapped inputs of this state of the server that are not routed yet; a copy,
  // since loading modules fetches the state anew.
  void routeInputs(const PaMirror& mirror) CAT_REQUIRES_RELEASING(loopLock);
  std::optional<std::uint32_t> load(const std::string& module, const std::string& arguments)
      CAT_REQUIRES_RELEASING(loopLock);
  void move(const PaMirror& mirror, const PaSinkInput& input) CAT_REQUIRES_RELEASING(loopLock);
  // False when the server made no stream on its monitor.
  bool record(const PaSinkInput& input) CAT_REQUIRES_RELEASING(loopLock);
  // Sends back the inputs the selection no longer takes, and ends their monitors.
  void releaseUntaken(const PaMirror& mirror, const PaClientProcesses& processes) CAT_REQUIRES_RELEASING(loopLock);

  PaConnection& connection_;
  PaTapGuardian* guardian_;
  TapSelection selection_ CAT_GUARDED_BY(loopLock);
  bool reselected_ CAT_GUARDED_BY(loopLock) = false;  // select() came: taken inputs are checked again
  std::string tapSink_;
  std::string description_;
  std::uint32_t rate_;
  std::string owner_;
  PaTapRoute route_;
  std::shared_ptr<PaMonitorMix> mix_;
  PaCaptureStream* clock_ CAT_GUARDED_BY(loopLock) = nullptr;
  std::vector<std::uint32_t> modules_ CAT_GUARDED_BY(loopLock);  // in the order loaded
  std::vector<Route> routes_ CAT_GUARDED_BY(loopLock);
  std::map<std::uint32_t, std::string> moved_ CAT_GUARDED_BY(loopLock);  // sink input, the sink it came from
  std::map<std::uint32_t, std::unique_ptr<PaCaptureStream>> monitors_ CAT_GUARDED_BY(loopLock);  // by sink input
  bool routing_ CAT_GUARDED_BY(loopLock) = false;
};
