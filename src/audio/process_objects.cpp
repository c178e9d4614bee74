/*
 * Reads the service's process list into plain records and gathers the workspace facts needed to
 * match them to an application. The two resolve functions only collect input; matchProcessObjects
 * and matchTargetsObjects make the choice. Nothing is cached between calls, so a result describes
 * the moment of the read and may be outdated once processes start or exit.
 */
#include "audio/process_objects.h"

#include "audio/device_queries.h"
#include "audio/target_resolution.h"

std::vector<AudioProcObjectInfo> getCoreAudioProcessObjects(AudioHardware& audio) {
  const AudioObjectPropertyAddress address = globalAddress(kAudioHardwarePropertyProcessObjectList);
  std::uint32_t size = 0;
  if (audio.getPropertyDataSize(kAudioObjectSystemObject, address, &size) != kAudioHardwareNoError || size == 0)
    return {};
  // The byte count becomes an entry count, rounded down: 12 bytes give three IDs, and so would 14.
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID), kAudioObjectUnknown);
  // Taken from the vector and not from size, so the read cannot run past the buffer when size was
  // no multiple of an ID. If the list has grown since the size was asked, the read is cut to what
  // fits.
  std::uint32_t ioSize = static_cast<std::uint32_t>(ids.size() * sizeof(AudioObjectID));
  // Entries the read leaves unfilled stay 0 and drop out below: object 0 has no pid.
  if (audio.getPropertyData(kAudioObjectSystemObject, address, &ioSize, ids.data()) != kAudioHardwareNoError) return {};

  std::vector<AudioProcObjectInfo> objects;
  for (AudioObjectID id : ids) {
    // All three are read for every object, in this order.
    const std::int32_t pid = getAudioObjectInt32Property(audio, id, kAudioProcessPropertyPID).value_or(0);
    std::string bundle = getAudioObjectStringProperty(audio, id, kAudioProcessPropertyBundleID).value_or("");
    const bool running = getAudioObjectUInt32Property(audio, id, kAudioProcessPropertyIsRunningOutput).value_or(0) != 0;
    // A failed pid read counts as 0, so a process that exits during the loop drops out alone and
    // the other objects are still returned.
    if (pid < 1) continue;
    objects.push_back(AudioProcObjectInfo{id, pid, std::move(bundle), running});
  }
  return objects;
}

std::vector<AudioObjectID> resolveProcessObjects(Platform& platform, std::int32_t targetPid, std::string_view bundleId,
                                                 std::string_view exeName) {
  const std::vector<AudioProcObjectInfo> objects = getCoreAudioProcessObjects(platform.audio);
  // With no objects nothing can match; spare the workspace the walk.
  if (objects.empty()) return {};
  std::optional<RunningApplication> targetApp;
  // The lookup stays absent for a pid below 1, and the full application list is fetched only for
  // an executable name, the one rule that reads it.
  if (targetPid >= 1) targetApp = platform.workspace.runningApplication(targetPid);
  std::vector<RunningApplication> runningApps;
  if (!exeName.empty()) runningApps = platform.workspace.runningApplications();
  return matchProcessObjects(objects, targetPid, bundleId, exeName, targetApp, runningApps);
}

std::vector<AudioObjectID> resolveTargetsObjects(Platform& platform, const std::vector<AudioProcObjectInfo>& objects,
                                                 const std::vector<AppTarget>& targets) {
  if (objects.empty() || targets.empty()) return {};
  std::vector<std::optional<RunningApplication>> targetApps;
  bool byExe = false;
  for (const AppTarget& target : targets) {
    // Adds an entry for every target, absent where there is no pid, because matchTargetsObjects
    // pairs the two lists by index. Targets with pids 0 and 70 give an absent entry followed by
    // the application of 70.
    targetApps.push_back(target.pid >= 1 ? platform.workspace.runningApplication(target.pid) : std::nullopt);
    byExe = byExe || !target.exeName.empty();
  }
  std::vector<RunningApplication> runningApps;
  // One walk serves all targets, and it is skipped when none of them has an executable name.
  if (byExe) runningApps = platform.workspace.runningApplications();
  return matchTargetsObjects(objects, targets, targetApps, runningApps);
}
