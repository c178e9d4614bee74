/*
 * Checks the typed property readers and the device queries against a fake audio service. Tests
 * store values in a FakeAudioHardware, may then make a size query or a data read fail, report
 * another size or hide the property, and compare what the query returns. The fake also logs its
 * calls as text, and some tests search that log to prove that a call was made or left out. A
 * failure is expected to come back as nullopt, 0 or an empty list.
 */
#include "audio/device_queries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "fakes/fake_audio_hardware.h"

namespace {

// rfind with position 0 can match only at the start, so this is a starts-with test. A prefix that
// ends in an object id needs a trailing space, or "30" would match 300 as well.
bool anyCallStartsWith(const FakeAudioHardware& fake, const std::string& prefix) {
  const auto calls = fake.calls();
  return std::any_of(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
}

// A stream configuration of `claimed` buffers whose storage holds `stored` of them.
std::vector<std::uint8_t> bufferList(std::uint32_t claimed, const std::vector<std::uint32_t>& stored) {
  // The size follows `stored`, not `claimed`, so the count in the header can disagree with the
  // storage. With a header of 8 bytes and buffers of 16, two stored entries take 40 bytes.
  std::vector<std::uint8_t> bytes(offsetof(AudioBufferList, mBuffers) + stored.size() * sizeof(AudioBuffer), 0);
  std::memcpy(bytes.data(), &claimed, sizeof claimed);
  // The channel count is the first field of an AudioBuffer; the byte size and data pointer after
  // it stay zero.
  for (std::size_t i = 0; i < stored.size(); ++i)
    std::memcpy(bytes.data() + offsetof(AudioBufferList, mBuffers) + i * sizeof(AudioBuffer), &stored[i],
                sizeof stored[i]);
  return bytes;
}

TEST(TypedReaders, ReadOnlyWhatIsPresentAndSucceeds) {
  FakeAudioHardware fake;
  fake.setInt32(5, kAudioProcessPropertyPID, -7);
  fake.setUInt32(5, kAudioProcessPropertyIsRunningOutput, 0xFFFFFFFFu);
  fake.setFloat64(5, kAudioDevicePropertyNominalSampleRate, 44100.5);
  fake.setText(5, kAudioObjectPropertyName, "Mic");
  fake.setText(5, kAudioDevicePropertyDeviceUID, std::nullopt);
  // The values are picked to show a wrong type: -7 needs a signed reader, 0xFFFFFFFF the full
  // unsigned range, and 44100.5 would lose its fraction as an integer.
  EXPECT_EQ(getAudioObjectInt32Property(fake, 5, kAudioProcessPropertyPID), -7);
  EXPECT_EQ(getAudioObjectUInt32Property(fake, 5, kAudioProcessPropertyIsRunningOutput), 0xFFFFFFFFu);
  EXPECT_EQ(getAudioObjectFloat64Property(fake, 5, kAudioDevicePropertyNominalSampleRate), 44100.5);
  EXPECT_EQ(getAudioObjectStringProperty(fake, 5, kAudioObjectPropertyName), "Mic");
  EXPECT_EQ(getAudioObjectStringProperty(fake, 5, kAudioDevicePropertyDeviceUID), std::nullopt);  // null reference

  // The stored value is still there, so nullopt can only come from the failed read.
  fake.property(5, kAudioProcessPropertyPID).dataStatus = -50;
  EXPECT_EQ(getAudioObjectInt32Property(fake, 5, kAudioProcessPropertyPID), std::nullopt);
  fake.property(5, kAudioObjectPropertyName).dataStatus = -50;
  EXPECT_EQ(getAudioObjectStringProperty(fake, 5, kAudioObjectPropertyName), std::nullopt);

  // Clearing the log first lets the exact comparison below prove that a reader stops after
  // hasProperty says no, with no size query or data read.
  fake.property(5, kAudioDevicePropertyNominalSampleRate).hidden = true;
  fake.clearCalls();
  EXPECT_EQ(getAudioObjectFloat64Property(fake, 5, kAudioDevicePropertyNominalSampleRate), std::nullopt);
  EXPECT_EQ(fake.calls(), std::vector<std::string>{"hasProperty 5 nsrt glob"});
}

TEST(TypedReaders, ReadTheValueSizeIntoAZeroedBuffer) {
  FakeAudioHardware fake;
  fake.setFloat64(5, kAudioDevicePropertyNominalSampleRate, 96000);
  fake.setUInt32(5, kAudioProcessPropertyIsRunningOutput, 1);
  (void)getAudioObjectFloat64Property(fake, 5, kAudioDevicePropertyNominalSampleRate);
  (void)getAudioObjectUInt32Property(fake, 5, kAudioProcessPropertyIsRunningOutput);
  // The last number in a logged read is the byte size asked for: 8 for a Float64, 4 for a UInt32.
  EXPECT_TRUE(anyCallStartsWith(fake, "getPropertyData 5 nsrt glob 8"));
  EXPECT_TRUE(anyCallStartsWith(fake, "getPropertyData 5 piro glob 4"));
}

// The sum covers the smaller of the claimed count and the whole buffers actually read. A claim of
// 5 over two stored buffers gives 2 + 4 = 6, and a claim of 1 over the same two gives 2. Where 40
// bytes are reported but 24 arrive, only the first buffer counts.
TEST(InputChannelCount, SumsTheBuffersThatWereRead) {
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint32_t> reportedSize;
    std::int64_t channels;
  } cases[] = {
      {"two streams of 2 and 1", bufferList(2, {2, 1}), {}, 3},
      {"no streams", bufferList(0, {}), {}, 0},
      {"claims more buffers than it holds", bufferList(5, {2, 4}), {}, 6},
      {"claims fewer buffers than it holds", bufferList(1, {2, 4}), {}, 2},
      {"shorter than the size said", bufferList(2, {3}), std::uint32_t(8 + 2 * sizeof(AudioBuffer)), 3},
      {"only the count", {3, 0, 0, 0}, {}, 0},
      {"a partial buffer",
       [] {
         // One byte off the 40 leaves 39, and (39 - 8) / 16 is one whole buffer, so the sum is 2
         // and not 7.
         auto b = bufferList(2, {2, 5});
         b.resize(b.size() - 1);
         return b;
       }(),
       {},
       2},
      {"size 0", {}, {}, 0},
  };
  for (const auto& c : cases) {
    FakeAudioHardware fake;
    fake.setBytes(9, kAudioDevicePropertyStreamConfiguration, c.bytes.data(), c.bytes.size(),
                  kAudioObjectPropertyScopeInput);
    if (c.reportedSize)
      fake.property(9, kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput).reportedSize =
          c.reportedSize;
    EXPECT_EQ(getDeviceInputChannelCount(fake, 9), c.channels) << c.what;
  }
}

TEST(InputChannelCount, FailedQueriesGiveZero) {
  FakeAudioHardware fake;
  EXPECT_EQ(getDeviceInputChannelCount(fake, 9), 0);  // no such property
  fake.setInputStreams(9, {2});
  auto& p = fake.property(9, kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput);
  // The single stream would give 2, so a 0 shows the failure. sizeStatus goes back to 0 before
  // dataStatus is set, or the second check would never get as far as the data read.
  p.sizeStatus = -1;
  EXPECT_EQ(getDeviceInputChannelCount(fake, 9), 0);
  p.sizeStatus = 0;
  p.dataStatus = -1;
  EXPECT_EQ(getDeviceInputChannelCount(fake, 9), 0);
}

// The number of ids is the reported size divided by 4, rounded down: 10 gives two ids and 3 gives
// none, without a read. A reported 20 gives five, and the two the read did not fill stay in the
// result as 0. readMade separates the cases that end in an empty list before the read from the one
// that fails in it.
TEST(DeviceList, FollowsTheSizeQuery) {
  const std::vector<AudioObjectID> three{40, 41, 42};
  const struct {
    const char* what;
    std::optional<std::uint32_t> reportedSize;
    OSStatus sizeStatus, dataStatus;
    std::vector<AudioObjectID> devices;
    bool readMade;
  } cases[] = {
      {"as listed", {}, 0, 0, {40, 41, 42}, true},
      {"size query fails", {}, -1, 0, {}, false},
      {"read fails", {}, 0, -1, {}, true},
      {"size 0", 0u, 0, 0, {}, false},
      {"size under 4", 3u, 0, 0, {}, false},
      {"size not a multiple of 4", 10u, 0, 0, {40, 41}, true},
      {"list shrank after the size query", 20u, 0, 0, {40, 41, 42, 0, 0}, true},
  };
  for (const auto& c : cases) {
    FakeAudioHardware fake;
    fake.setObjectList(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, three);
    auto& p = fake.property(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    p.reportedSize = c.reportedSize;
    p.sizeStatus = c.sizeStatus;
    p.dataStatus = c.dataStatus;
    EXPECT_EQ(getAllAudioDevices(fake), c.devices) << c.what;
    // The space after getPropertyData keeps the logged getPropertyDataSize call from counting as a
    // read.
    EXPECT_EQ(anyCallStartsWith(fake, "getPropertyData 1 dev#"), c.readMade) << c.what;
  }
}

TEST(DeviceList, PassesTheReportedSizeToTheRead) {
  FakeAudioHardware fake;
  fake.setObjectList(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, {40, 41, 42});
  fake.property(kAudioObjectSystemObject, kAudioHardwarePropertyDevices).reportedSize = 10;
  (void)getAllAudioDevices(fake);
  // The size is passed on as reported, 10, and not rounded down to the 8 bytes of the two ids that
  // are kept.
  EXPECT_TRUE(anyCallStartsWith(fake, "getPropertyData 1 dev# glob 10"));
}

TEST(DefaultInputDevice, IsZeroWhenItCannotBeRead) {
  FakeAudioHardware fake;
  EXPECT_EQ(getDefaultInputDeviceId(fake), 0u);
  fake.setUInt32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, 40);
  EXPECT_EQ(getDefaultInputDeviceId(fake), 40u);
  fake.property(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice).dataStatus = -1;
  EXPECT_EQ(getDefaultInputDeviceId(fake), 0u);
}

// Devices whose texts collide on purpose: the UID of one is the name of another, two names differ
// only in case, and one is named like the keyword. The search order depends on the order in which
// they are added here, so a device inserted earlier can change the expected matches.
class FindInputDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.setUInt32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, 40);
    fake.addInputDevice(30, "Studio", "Speakers", {});           // output only
    fake.addInputDevice(35, "name-uid-35", "usb-mic", {1});      // named like another's UID
    fake.addInputDevice(40, "usb-mic", "Built-in Mic", {2, 1});  // the default
    fake.addInputDevice(50, "uid-50", "DEFAULT", {1});
    fake.addInputDevice(60, "uid-60", "Studio", {2});
    fake.addInputDevice(61, "uid-61", "studio", {2});  // same name in other case, later
    fake.addInputDevice(70, "caf\xC3\xA9", "Caf\xC3\xA9 Mic", {1});
    fake.addInputDevice(80, "uid-80", "unnamed", {1});
    // Without its name property this device can be found by UID only.
    fake.removeProperty(80, kAudioObjectPropertyName);
  }
  FakeAudioHardware fake;
};

// The UIDs of all devices have to be tried before a name may win: for "usb-mic", device 35 comes
// first and has that name, yet 40 has it as UID. "USB-MIC" equals no UID byte for byte, so the
// names are tried and 35 is found.
TEST_F(FindInputDevice, MatchesTheKeywordThenTheUidThenTheName) {
  const struct {
    std::string query;
    AudioObjectID device;
  } cases[] = {
      {"", 40},
      {"default", 40},
      {"Default", 50},           // not the keyword: a name in another case
      {"usb-mic", 40},           // the UID beats an earlier device's name
      {"USB-MIC", 35},           // UIDs match case-sensitively, names do not
      {"Studio", 60},            // the output-only device with that UID is skipped
      {"STUDIO", 60},            // the first of two equal names
      {"cafe\xCC\x81", 70},      // canonically equivalent UID
      {"CAFE\xCC\x81 MIC", 70},  // canonically equivalent name in another case
      {"unnamed", 0},
      {"Built-in", 0},  // no prefix matches
      {" default", 0},  // not trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(findInputDevice(fake, c.query), c.device) << '"' << c.query << '"';
}

// A query that matches nothing drives the search through the whole list, so the calls missing for
// 30 mean it was skipped and not that the search ended early. The last check shows that text reads
// do reach the log.
TEST_F(FindInputDevice, NeverReadsTheTextOfDevicesWithoutInput) {
  EXPECT_EQ(findInputDevice(fake, "nothing like it"), 0u);
  EXPECT_FALSE(anyCallStartsWith(fake, "hasProperty 30 "));
  EXPECT_FALSE(anyCallStartsWith(fake, "getPropertyText 30 "));
  EXPECT_TRUE(anyCallStartsWith(fake, "getPropertyText 35 uid "));
}

// The keyword does not fall back to a name match, although device 50 is named "DEFAULT".
TEST_F(FindInputDevice, KeywordGivesZeroWithoutADefaultDevice) {
  fake.removeProperty(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
  EXPECT_EQ(findInputDevice(fake, ""), 0u);
  EXPECT_EQ(findInputDevice(fake, "default"), 0u);
}

TEST_F(FindInputDevice, FindsNothingWhenTheListCannotBeSized) {
  fake.property(kAudioObjectSystemObject, kAudioHardwarePropertyDevices).sizeStatus = -1;
  EXPECT_EQ(findInputDevice(fake, "usb-mic"), 0u);
  EXPECT_EQ(findInputDevice(fake, "Built-in Mic"), 0u);
  // The default device has a property of its own, so the keyword works without the list.
  EXPECT_EQ(findInputDevice(fake, "default"), 40u);
}

}  // namespace
