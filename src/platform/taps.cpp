#include "platform/taps.h"

#include <algorithm>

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
  selection.muted = description.muteBehavior != kCATapUnmuted;
  return selection;
}

bool isTappedProcess(const TapSelection& selection, std::int32_t pid) {
  if (pid <= 0) return false;
  const bool listed = std::find(selection.pids.begin(), selection.pids.end(), pid) != selection.pids.end();
  return selection.kind == TapKind::stereoMixdownOfProcesses ? listed : !listed;
}

AudioStreamBasicDescription tapFormat(double rate) {
  AudioStreamBasicDescription format;
  format.mSampleRate = rate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  format.mBytesPerPacket = 2 * sizeof(float);
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = 2 * sizeof(float);
  format.mChannelsPerFrame = 2;
  format.mBitsPerChannel = 32;
  return format;
}
