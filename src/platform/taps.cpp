/*
 * Turns a tap description into a list of pids with a rule for reading it, and answers the property
 * calls on taps and the aggregate devices around them. Creating and retargeting a tap take the
 * same path: the process objects are resolved to pids, then a global tap's list gains the
 * program's own applications. The stored selection is what decides, stream by stream, whether the
 * tap takes it. Requests are checked before anything is written, so a refused call leaves the
 * table, the tap and the outputs as they were.
 */
#include "platform/taps.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/linux/process_tree.h"
#include "platform/object_ids.h"

namespace {

constexpr std::uint32_t kAudioFormatLinearPCM = fourCharCode("lpcm");
constexpr std::uint32_t kAudioFormatFlagIsFloat = 1u << 0;
constexpr std::uint32_t kAudioFormatFlagIsPacked = 1u << 3;

}  // namespace

std::optional<TapSelection> tapSelection(const TapDescription& description) {
  auto pids = processObjectPids(description.processes);
  if (!pids) return std::nullopt;
  TapSelection selection;
  selection.kind = description.kind;
  selection.pids = std::move(*pids);
  // Every behaviour other than unmuted counts as muted; the selection keeps no finer distinction.
  selection.muted = description.muteBehavior != kCATapUnmuted;
  return selection;
}

bool tapTakesStream(const TapSelection& selection, std::optional<std::int32_t> process) {
  const bool known = process && *process > 0;
  const bool listed =
      known && std::find(selection.pids.begin(), selection.pids.end(), *process) != selection.pids.end();
  // An unknown process is never listed, so a mixdown refuses it and a global tap takes it. With
  // pids {10, 20}, process 10 gives true for a mixdown and false for a global tap; process 30
  // gives the reverse.
  return selection.kind == TapKind::stereoMixdownOfProcesses ? listed : !listed;
}

std::vector<std::int32_t> ownApplications() {
  const auto lookup = [](std::int32_t pid) { return readProcessRecord(pid); };
  // Both roots can be the same pid; leavingOut adds it once.
  return {applicationRoot(static_cast<std::int32_t>(::getpid()), lookup),
          applicationRoot(static_cast<std::int32_t>(::getppid()), lookup)};
}

TapSelection leavingOut(TapSelection selection, const std::vector<std::int32_t>& applications) {
  // In a mixdown the pids are the processes to capture, so adding these here would tap them
  // instead of leaving them out.
  if (selection.kind != TapKind::stereoGlobalTapButExcludeProcesses) return selection;
  // Pids not above 0 are skipped, as are those already listed: {10} with applications {10, 0, 42}
  // becomes {10, 42}.
  for (const std::int32_t pid : applications)
    if (pid > 0 && std::find(selection.pids.begin(), selection.pids.end(), pid) == selection.pids.end())
      selection.pids.push_back(pid);
  return selection;
}

AudioStreamBasicDescription tapFormat(double rate) {
  AudioStreamBasicDescription format;
  format.mSampleRate = rate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  // Two interleaved 4-byte floats make 8 bytes a frame, and a packet is one frame, so both byte
  // counts must stay equal.
  format.mBytesPerPacket = 2 * sizeof(float);
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = 2 * sizeof(float);
  format.mChannelsPerFrame = 2;
  format.mBitsPerChannel = 32;
  return format;
}

OSStatus createTapObject(ObjectTable<ProcessTap>& taps, const TapDescription& description, double rate,
                         const std::vector<std::int32_t>& ownApplications, AudioObjectID* outTap) {
  if (!outTap) return kAudioHardwareUnspecifiedError;
  auto selection = tapSelection(description);
  if (!selection) return kAudioHardwareBadObjectError;
  *outTap = addObject(taps, std::make_unique<ProcessTap>(
                                ProcessTap{description, leavingOut(std::move(*selection), ownApplications), rate}));
  return kAudioHardwareNoError;
}

OSStatus retapObject(ProcessTap& tap, const AudioObjectPropertyAddress& address, std::uint32_t size, const void* data,
                     const std::vector<std::int32_t>& ownApplications) {
  if (address.mSelector != kAudioTapPropertyDescription) return kAudioHardwareUnknownPropertyError;
  if (size != sizeof(TapDescription) || !data) return kAudioHardwareBadPropertySizeError;
  const auto& description = *static_cast<const TapDescription*>(data);
  if (description.kind != tap.description.kind || description.muteBehavior != tap.description.muteBehavior ||
      description.uuid != tap.description.uuid)
    return kAudioHardwareUnsupportedOperationError;
  // The new description names only its own processes, so the program's applications have to be
  // added again. The rate is left alone.
  auto selection = tapSelection(description);
  if (!selection) return kAudioHardwareBadObjectError;
  tap.description = description;
  tap.selection = leavingOut(std::move(*selection), ownApplications);
  return kAudioHardwareNoError;
}

const ProcessTap* tapOfDevice(const ObjectTable<ProcessTap>& taps, const AggregateDeviceDescription& description) {
  // Only the first tap the description lists is looked up; further entries have no effect.
  if (description.taps.empty()) return nullptr;
  for (const auto& [id, tap] : taps.byId)
    if (tap->description.uuid == description.taps.front().uid) return tap.get();
  return nullptr;
}

OSStatus readTapObject(const ObjectTable<ProcessTap>& taps, AudioObjectID object, AudioObjectPropertySelector selector,
                       PropertyValue* value) {
  const ProcessTap* tap = findObject(taps, object);
  if (!tap) return kAudioHardwareBadObjectError;
  if (selector != kAudioTapPropertyFormat) return kAudioHardwareUnknownPropertyError;
  return putScalar(*value, tapFormat(tap->rate));
}

// Both bounds are accepted, 1000 and 768000 included. The finite check is needed for NaN, which
// passes both range comparisons.
OSStatus deliveredRateOf(const AudioObjectPropertyAddress& address, std::uint32_t size, const void* data,
                         double* rate) {
  if (address.mSelector != kAudioDevicePropertyNominalSampleRate) return kAudioHardwareUnknownPropertyError;
  if (size != sizeof(double) || !data) return kAudioHardwareBadPropertySizeError;
  double value = 0;
  // Copied bytewise because the caller's pointer need not be aligned for a double.
  std::memcpy(&value, data, sizeof value);
  // The rates a capture can ask for, with room to spare; a nonsense value is refused.
  if (!std::isfinite(value) || value < 1000 || value > 768000) return kAudioHardwareUnsupportedOperationError;
  *rate = value;
  return kAudioHardwareNoError;
}

OSStatus readAggregateDevice(const AggregateDeviceDescription& description, double rate,
                             const AudioObjectPropertyAddress& address, PropertyValue* value) {
  switch (address.mSelector) {
    case kAudioObjectPropertyName: return putText(*value, description.name);
    case kAudioDevicePropertyDeviceUID: return putText(*value, description.uid);
    case kAudioDevicePropertyNominalSampleRate: return putScalar<double>(*value, rate);
    case kAudioDevicePropertyStreamConfiguration:
      if (address.mScope != kAudioObjectPropertyScopeInput) return kAudioHardwareUnknownPropertyError;
      // The two channels must agree with mChannelsPerFrame in tapFormat.
      return putBufferList(*value, 2);
    default: return kAudioHardwareUnknownPropertyError;
  }
}
