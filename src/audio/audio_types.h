/*
 * Supplies the shared vocabulary of the AudioHardware interface: a property call pairs an object
 * ID with an AudioObjectPropertyAddress and answers with an OSStatus, while I/O blocks receive
 * their samples through AudioBufferList. Status and selector constants are built at compile time
 * by fourCharCode, so they can be compared as plain integers. The structs are simple data that
 * property reads and callbacks pass by address, which makes their field order and sizes part of
 * the contract.
 */
#pragma once
// Identifiers, statuses, property addresses and buffer lists of the audio hardware service.

#include <cstddef>
#include <cstdint>

using AudioObjectID = std::uint32_t;
using OSStatus = std::int32_t;
// Opaque handle of a registered I/O procedure; 0 is none.
using AudioDeviceIOProcID = std::uintptr_t;

// Doubles as the fill value for ID lists before a read, so entries that the service did not write
// can be recognised afterwards.
constexpr AudioObjectID kAudioObjectUnknown = 0;
// The object to ask for properties that belong to no single device or process, such as the process
// object list.
constexpr AudioObjectID kAudioObjectSystemObject = 1;

// Four ASCII characters packed big-endian: fourCharCode("glob") == 0x676C6F62.
constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
  // Each char goes through uint8_t first, because where char is signed a byte of 0x80 or above
  // would sign-extend and overwrite the higher bytes. Widening to uint32_t before the shift keeps
  // the top byte out of a signed int's sign bit.
  return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
         (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

// The statuses every platform returns.
constexpr OSStatus kAudioHardwareNoError = 0;
// ASCII characters leave the top bit clear, so the cast to the signed OSStatus keeps the value and
// these errors are positive: "!obj" is 0x216F626A, or 560947818. Test for failure with !=
// kAudioHardwareNoError, not with < 0.
constexpr OSStatus kAudioHardwareBadObjectError = static_cast<OSStatus>(fourCharCode("!obj"));
constexpr OSStatus kAudioHardwareUnknownPropertyError = static_cast<OSStatus>(fourCharCode("who?"));
constexpr OSStatus kAudioHardwareBadPropertySizeError = static_cast<OSStatus>(fourCharCode("!siz"));
constexpr OSStatus kAudioHardwareUnsupportedOperationError = static_cast<OSStatus>(fourCharCode("unop"));
constexpr OSStatus kAudioHardwareIllegalOperationError = static_cast<OSStatus>(fourCharCode("nope"));
constexpr OSStatus kAudioHardwareBadDeviceError = static_cast<OSStatus>(fourCharCode("!dev"));
constexpr OSStatus kAudioHardwareUnspecifiedError = static_cast<OSStatus>(fourCharCode("what"));
constexpr OSStatus kAudioDevicePermissionsError = static_cast<OSStatus>(fourCharCode("!hog"));

using AudioObjectPropertySelector = std::uint32_t;
using AudioObjectPropertyScope = std::uint32_t;
using AudioObjectPropertyElement = std::uint32_t;

constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = fourCharCode("glob");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = fourCharCode("inpt");
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;

constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = fourCharCode("dev#");
// The trailing space is part of the code: fourCharCode accepts exactly four characters plus the
// terminator, so "dIn" would not compile.
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultInputDevice = fourCharCode("dIn ");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyProcessObjectList = fourCharCode("prs#");
constexpr AudioObjectPropertySelector kAudioProcessPropertyPID = fourCharCode("ppid");
constexpr AudioObjectPropertySelector kAudioProcessPropertyBundleID = fourCharCode("pbid");
constexpr AudioObjectPropertySelector kAudioProcessPropertyIsRunningOutput = fourCharCode("piro");
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamConfiguration = fourCharCode("slay");
constexpr AudioObjectPropertySelector kAudioObjectPropertyName = fourCharCode("lnam");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = fourCharCode("uid ");
constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = fourCharCode("nsrt");
constexpr AudioObjectPropertySelector kAudioTapPropertyFormat = fourCharCode("tfmt");
// A tap's description (a TapDescription), settable while the tap runs: its processes change.
constexpr AudioObjectPropertySelector kAudioTapPropertyDescription = fourCharCode("tdsc");
// Watched, not read: the device is gone, or the service restarted and every object with it.
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = fourCharCode("livn");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyServiceRestarted = fourCharCode("srst");

// Equality compares all three fields, so one selector under the global and the input scope makes
// two different addresses.
struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector = 0;
  AudioObjectPropertyScope mScope = kAudioObjectPropertyScopeGlobal;
  AudioObjectPropertyElement mElement = kAudioObjectPropertyElementMain;
  friend bool operator==(const AudioObjectPropertyAddress&, const AudioObjectPropertyAddress&) = default;
};

constexpr AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// Does not own mData: copying the struct copies only the pointer, and whoever provided the samples
// must keep them alive while it is used.
struct AudioBuffer {
  std::uint32_t mNumberChannels = 0;
  std::uint32_t mDataByteSize = 0;
  void* mData = nullptr;
};

// Variable length: mNumberBuffers entries follow the count. Storage for n buffers is
// audioBufferListSize(n) bytes; reach the entries through audioBuffers().
struct AudioBufferList {
  std::uint32_t mNumberBuffers = 0;
  // Declared with one entry because C++ has no flexible array members. Copying an AudioBufferList
  // by value therefore takes the count but only the first entry.
  AudioBuffer mBuffers[1];
};

// Starts from the offset of mBuffers, not from the size of the count, to include the padding that
// aligns the pointer in AudioBuffer. With 8-byte pointers the offset is 8 and an entry takes 16,
// so two buffers need 40 bytes. Zero buffers give 24, the same as one, so the storage still holds
// a whole AudioBufferList.
constexpr std::size_t audioBufferListSize(std::uint32_t buffers) {
  return offsetof(AudioBufferList, mBuffers) + sizeof(AudioBuffer) * (buffers == 0 ? 1 : buffers);
}
// Neither overload checks the count: an index must stay below mNumberBuffers. The const overload
// keeps the entries of a read-only list read-only.
inline const AudioBuffer* audioBuffers(const AudioBufferList& list) { return list.mBuffers; }
inline AudioBuffer* audioBuffers(AudioBufferList& list) { return list.mBuffers; }

// 40 bytes, as the tap format property delivers it.
struct AudioStreamBasicDescription {
  double mSampleRate = 0;
  std::uint32_t mFormatID = 0;
  std::uint32_t mFormatFlags = 0;
  std::uint32_t mBytesPerPacket = 0;
  std::uint32_t mFramesPerPacket = 0;
  std::uint32_t mBytesPerFrame = 0;
  std::uint32_t mChannelsPerFrame = 0;
  std::uint32_t mBitsPerChannel = 0;
  std::uint32_t mReserved = 0;
};
// The 8-byte double and eight 4-byte fields make exactly 40 with no padding. A field added or
// resized stops the build here instead of shifting what a raw property read copies in.
static_assert(sizeof(AudioStreamBasicDescription) == 40);

struct AudioTimeStamp {
  double mSampleTime = 0;
  std::uint64_t mHostTime = 0;
};
