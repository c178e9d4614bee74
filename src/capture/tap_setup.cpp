/*
 * Fills in plain descriptions of a process tap and of the aggregate device around it, without
 * calling the audio service. The tap's UUID is the link between the two, so both builders need the
 * same text.
 */
#include "capture/tap_setup.h"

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
  // The kind decides how the process list is read: a global tap leaves those processes out, the
  // other kind mixes only them.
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
  // A nameUuid starting 1B4E28BA- adds 1B4E28BA to the prefix; substr accepts a shorter text and
  // takes what there is.
  d.name = std::string(kTapDeviceNamePrefix) + nameUuid.substr(0, 8);
  d.uid = std::string(hostBundleId) + ".tap." + uidUuid;
  d.isPrivate = true;
  d.isStacked = false;
  d.tapAutoStart = true;
  d.taps = {AggregateSubTap{tapUuid, true}};
  return d;
}
