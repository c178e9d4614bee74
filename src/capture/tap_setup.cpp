#include "capture/tap_setup.h"

#include <sys/random.h>

#include <cmath>
#include <cstdio>

std::string newUuidString() {
  std::uint8_t b[16] = {};
  std::size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

std::vector<AudioObjectID> loopbackExclusionList(const std::vector<AudioProcObjectInfo>& objects, std::int32_t ownPid,
                                                 std::int32_t parentPid, std::string_view hostBundleId) {
  std::vector<AudioObjectID> excluded;
  for (const auto& o : objects)
    if (o.pid == ownPid || o.pid == parentPid || o.bundleId == hostBundleId) excluded.push_back(o.objectId);
  return excluded;
}

TapDescription makeTapDescription(bool isGlobalLoopback, std::vector<AudioObjectID> processes, bool muteApp,
                                  std::string uuid) {
  TapDescription d;
  d.kind = isGlobalLoopback ? TapKind::stereoGlobalTapButExcludeProcesses : TapKind::stereoMixdownOfProcesses;
  d.processes = std::move(processes);
  d.name = "CorvanellePRO Tap";
  d.isPrivate = true;
  d.muteBehavior = muteApp ? kCATapMutedWhenTapped : kCATapUnmuted;
  d.uuid = std::move(uuid);
  return d;
}

AggregateDeviceDescription makeAggregateDeviceDescription(std::string_view hostBundleId, const std::string& uidUuid,
                                                          const std::string& nameUuid, const std::string& tapUuid) {
  AggregateDeviceDescription d;
  d.name = std::string(kTapDeviceNamePrefix) + nameUuid.substr(0, 8);
  d.uid = std::string(hostBundleId) + ".tap." + uidUuid;
  d.isPrivate = true;
  d.isStacked = false;
  d.tapAutoStart = true;
  d.taps = {AggregateSubTap{tapUuid, true}};
  return d;
}

std::string waitingMessage(const std::string& bundleId, const std::string& exeName) {
  return "Waiting for application audio session: " + (bundleId.empty() ? exeName : bundleId);
}

double usableSourceRate(double reported) { return std::isfinite(reported) && reported > 0 ? reported : 48000.0; }

std::string failedCallMessage(std::string_view call, OSStatus status) {
  return std::string(call) + " failed (OSStatus " + std::to_string(status) + ")";
}
