// What the audio service may hand over that no well-behaved system would: texts that are
// not UTF-8, hold NUL or control characters or run to a megabyte, process identifiers at
// the ends of the 32-bit range, and stream configurations of thousands of buffers.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "audio/device_queries.h"
#include "audio/process_objects.h"
#include "fakes/fake_audio_hardware.h"
#include "fakes/fake_workspace.h"

namespace {

using namespace std::string_literals;

constexpr std::int32_t kPidMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kPidMin = std::numeric_limits<std::int32_t>::min();
constexpr std::size_t kMegabyte = 1 << 20;

struct HostileText {
  const char* what;
  std::string text;
};

const std::vector<HostileText>& hostileTexts() {
  static const std::vector<HostileText> texts = {
      {"ill-formed UTF-8", "mic \xff\xfe \xc3 \xed\xa0\x80 \xc0\xaf \xf4\x90\x80\x80"},
      {"embedded NUL", "mic\0two"s},
      {"control characters", "\x01\x02\x08\x0a\x0d\x1b\x1f\x7f mic"},
      {"1 MB of ASCII", std::string(kMegabyte, 'm')},
      {"1 MB of quotation marks", std::string(kMegabyte, '"')},
      {"1 MB of ill-formed bytes", std::string(kMegabyte, '\xff')},
      {"1 MB of two-byte letters",
       [] {
         std::string s;
         for (std::size_t i = 0; i < kMegabyte / 2; ++i) s += "\xc3\x89";  // É
         return s;
       }()},
  };
  return texts;
}

// Each hostile text is the UID of one device and the name of another; a plain device sits
// between them, so that a match cannot come from position alone.
TEST(HostileDeviceTexts, UidsAndNamesMatchExactlyAsGiven) {
  for (const auto& t : hostileTexts()) {
    SCOPED_TRACE(t.what);
    FakeAudioHardware fake;
    fake.addInputDevice(40, t.text, "first", {1});
    fake.addInputDevice(41, "plain-uid", "Plain", {2});
    fake.addInputDevice(42, "third-uid", t.text, {1});
    EXPECT_EQ(findInputDevice(fake, t.text), 40u);  // a UID match comes before any name
    EXPECT_EQ(findInputDevice(fake, "third-uid"), 42u);
    EXPECT_EQ(findInputDevice(fake, "Plain"), 41u);
    // A text cut short at a NUL or halfway through names nothing.
    EXPECT_EQ(findInputDevice(fake, t.text.substr(0, t.text.size() / 2) + "#"), kAudioObjectUnknown);
  }
}

TEST(HostileDeviceTexts, NameAfterAnEmbeddedNulStillCounts) {
  FakeAudioHardware fake;
  fake.addInputDevice(40, "uid-a", "Mic\0A"s, {1});
  fake.addInputDevice(41, "uid-b", "Mic\0B"s, {1});
  EXPECT_EQ(findInputDevice(fake, "mic\0b"s), 41u);
  EXPECT_EQ(findInputDevice(fake, "Mic"), kAudioObjectUnknown);
}

TEST(HostileProcessObjects, PidsAtThe32BitLimitsAndTextsAreKeptAsGiven) {
  FakeAudioHardware fake;
  fake.addProcessObject(20, kPidMax, std::string(kMegabyte, 'b'), true);
  fake.addProcessObject(21, kPidMin, "com.example.min", true);  // below 1: dropped
  fake.addProcessObject(22, -1, "com.example.neg", true);       // dropped
  fake.addProcessObject(23, 1, "com.a\0b"s, false);
  fake.addProcessObject(24, kPidMax - 1, "\xff\x01\x7f", true);
  const std::vector<AudioProcObjectInfo> expected{
      {20, kPidMax, std::string(kMegabyte, 'b'), true},
      {23, 1, "com.a\0b"s, false},
      {24, kPidMax - 1, "\xff\x01\x7f", true},
  };
  EXPECT_EQ(getCoreAudioProcessObjects(fake), expected);
}

TEST(HostileProcessObjects, TargetsAtThe32BitLimitsResolve) {
  FakeAudioHardware fake;
  FakeWorkspace workspace;
  fake.addProcessObject(20, kPidMax, "com.example.max", true);
  fake.addProcessObject(21, 1, "com.a\0b"s, true);
  workspace.apps.push_back({kPidMax, "com.example.max", "Max", "/opt/max", 0});
  Platform platform{fake, workspace, true};
  EXPECT_EQ(resolveProcessObjects(platform, kPidMax, "", ""), std::vector<AudioObjectID>{20});
  EXPECT_EQ(resolveProcessObjects(platform, kPidMin, "", ""), std::vector<AudioObjectID>{});
  EXPECT_EQ(resolveProcessObjects(platform, 0, "COM.A\0B"s, ""), std::vector<AudioObjectID>{21});
  EXPECT_EQ(resolveProcessObjects(platform, 0, "com.a", ""), std::vector<AudioObjectID>{});
}

// A stream configuration of `claimed` buffers whose storage holds these.
std::vector<std::uint8_t> bufferList(std::uint32_t claimed, const std::vector<std::uint32_t>& channels) {
  std::vector<std::uint8_t> bytes(audioBufferListSize(std::uint32_t(channels.size())), 0);
  std::memcpy(bytes.data(), &claimed, sizeof claimed);
  for (std::size_t i = 0; i < channels.size(); ++i)
    std::memcpy(bytes.data() + offsetof(AudioBufferList, mBuffers) + i * sizeof(AudioBuffer), &channels[i],
                sizeof channels[i]);
  return bytes;
}

TEST(HostileStreamConfigurations, ThousandsOfBuffersAreSummedWithinWhatWasRead) {
  const struct {
    const char* what;
    std::uint32_t claimed;
    std::vector<std::uint32_t> stored;
    std::int64_t channels;
  } cases[] = {
      {"ten thousand mono streams", 10000, std::vector<std::uint32_t>(10000, 1), 10000},
      {"four thousand streams of 2^32 - 1 channels", 4096, std::vector<std::uint32_t>(4096, 0xFFFFFFFFu),
       std::int64_t(4096) * 0xFFFFFFFFu},
      {"a count far beyond the storage", 0xFFFFFFFFu, {2, 2, 2}, 6},
      {"a count below the storage", 2, std::vector<std::uint32_t>(5000, 1), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeAudioHardware fake;
    const auto bytes = bufferList(c.claimed, c.stored);
    fake.setBytes(40, kAudioDevicePropertyStreamConfiguration, bytes.data(), bytes.size(),
                  kAudioObjectPropertyScopeInput);
    EXPECT_EQ(getDeviceInputChannelCount(fake, 40), c.channels);
  }
}

}  // namespace
