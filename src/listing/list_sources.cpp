#include "listing/list_sources.h"

#include <unistd.h>

#include "audio/device_queries.h"
#include "base/exit_status.h"
#include "base/host_bundle_id.h"
#include "base/host_texts.h"
#include "base/status_line.h"
#include "listing/application_rules.h"
#include "listing/input_devices.h"
#include "listing/listing_document.h"

std::int32_t runListSources(Platform& platform) {
  const ListingExclusions exclusions{getpid(), getppid(), HostBundleId};
  // Process objects exist only where process taps do.
  const bool supportsAppCapture = platform.offersProcessTaps;
  std::vector<AudioProcObjectInfo> objects;
  if (supportsAppCapture) objects = getCoreAudioProcessObjects(platform.audio);
  const AudioClientTables clients = tabulateAudioClients(objects, exclusions);

  std::vector<ListedApp> apps = mergeApplications(platform.workspace.runningApplications(), clients, exclusions);
  sortListedApps(apps);

  const AudioObjectID defaultDevice = getDefaultInputDeviceId(platform.audio);
  const std::vector<ListedDevice> devices = listInputDevices(platform.audio, defaultDevice);

  // A reader that goes before it has the whole document has no listing either: that write
  // fails (EPIPE) like any other and is reported.
  int error = 0;
  if (!writeAllRetryingEintr(STDOUT_FILENO, listingDocument(supportsAppCapture, apps, devices), &error)) {
    emitStatus(kStatusError, sourceListWriteFailedMessage(error));
    return exitCode(ExitStatus::outputFailed);
  }
  return exitCode(ExitStatus::ok);
}
