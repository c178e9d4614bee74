#include "listing/list_sources.h"

#include <unistd.h>

#include "audio/device_queries.h"
#include "cli/host_bundle_id.h"
#include "cli/status_line.h"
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

  // Nothing is retried; a reader that went away simply gets nothing.
  (void)writeAllRetryingEintr(STDOUT_FILENO, listingDocument(supportsAppCapture, apps, devices));
  return 0;
}
