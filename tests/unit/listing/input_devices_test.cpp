#include "listing/input_devices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "fakes/fake_audio_hardware.h"

namespace {

// The fraction is dropped before the rate is judged: 44100.9 gives 44100, but 0.5 becomes 0 and so
// falls back to 48000.
TEST(ListedSampleRate, TruncatesOrFallsBackTo48000) {
  const struct {
    std::optional<double> rate;
    std::int64_t listed;
  } cases[] = {
      {48000.0, 48000},
      {44100.9, 44100},
      {1.0, 1},
      {0.5, 48000},
      {0.0, 48000},
      {-44100.0, 48000},
      {std::nullopt, 48000},
      {std::numeric_limits<double>::quiet_NaN(), 48000},
      {std::numeric_limits<double>::infinity(), 48000},
      {-std::numeric_limits<double>::infinity(), 48000},
      {9223372036854775808.0, 48000},                // 2^63 does not fit
      {9223372036854774784.0, 9223372036854774784},  // the largest double below it does
  };
  // An absent rate is shown as -1 in the failure message; the comparison itself uses the optional.
  for (const auto& c : cases) EXPECT_EQ(listedSampleRate(c.rate), c.listed) << c.rate.value_or(-1);
}

// An empty name is kept, and just a missing one is replaced. The tap prefix must match in case and
// begin at the first character.
TEST(DeviceTexts, FallBackToAudioInputAndTheObjectId) {
  EXPECT_EQ(listedDeviceName(std::nullopt), "Audio Input");
  EXPECT_EQ(listedDeviceName(""), "");
  EXPECT_EQ(listedDeviceId(std::nullopt, 73), "73");
  EXPECT_EQ(listedDeviceId(std::nullopt, 4294967295u), "4294967295");
  EXPECT_EQ(listedDeviceId("uid", 73), "uid");
  EXPECT_TRUE(isTapDeviceName("CorvanellePRO-Tap-1A2B3C4D"));
  EXPECT_FALSE(isTapDeviceName("corvanellepro-tap-1a2b3c4d"));
  EXPECT_FALSE(isTapDeviceName(" CorvanellePRO-Tap-"));
}

class ListInputDevices : public ::testing::Test {
 protected:
  // Devices 34 and 36 reach the same fallbacks by different routes: one lacks its texts, the other
  // has a name whose read fails and a UID without text. Devices 37 and 38 fail at the size and at
  // the data of the stream configuration, so their channels cannot be counted.
  void SetUp() override {
    fake.addInputDevice(30, "speakers", "Speakers", {});  // output only
    fake.addInputDevice(31, "usb", "USB Mic", {2, 1}, 44100.9);
    fake.addInputDevice(32, "tap-uid", "CorvanellePRO-Tap-1A2B3C4D", {2});
    fake.addInputDevice(33, "lower-tap", "corvanellepro-tap-x", {1});
    fake.addInputDevice(34, "unused", "unused", {1}, 0.0);
    fake.removeProperty(34, kAudioObjectPropertyName);
    fake.removeProperty(34, kAudioDevicePropertyDeviceUID);
    fake.addInputDevice(35, "silent", "Silent", {0, 0});
    fake.addInputDevice(36, "unused", "unused", {1}, -1.0);
    fake.property(36, kAudioObjectPropertyName).dataStatus = -1;
    fake.setText(36, kAudioDevicePropertyDeviceUID, std::nullopt);
    fake.addInputDevice(37, "unsized", "Unsized", {1});
    fake.property(37, kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput).sizeStatus = -1;
    fake.addInputDevice(38, "unread", "Unread", {1});
    fake.property(38, kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput).dataStatus = -1;
    fake.addInputDevice(39, "norate", "No Rate", {1});
    fake.removeProperty(39, kAudioDevicePropertyNominalSampleRate);
  }
  FakeAudioHardware fake;
};

// Devices 30, 35, 37 and 38 drop out for want of input channels, and 32 for its tap name. The usb
// entry has 3 channels because its streams of 2 and 1 are added.
TEST_F(ListInputDevices, DescribesTheInputDevicesInServiceOrder) {
  const std::vector<ListedDevice> expected{
      {"usb", "USB Mic", 3, 44100, false},    {"lower-tap", "corvanellepro-tap-x", 1, 48000, true},
      {"34", "Audio Input", 1, 48000, false}, {"36", "Audio Input", 1, 48000, false},
      {"norate", "No Rate", 1, 48000, false},
  };
  EXPECT_EQ(listInputDevices(fake, 33), expected);
}

// Device 30 exists but has no input, so naming it as the default must not move the mark to another
// entry.
TEST_F(ListInputDevices, NoDefaultMarksNone) {
  for (const ListedDevice& d : listInputDevices(fake, 0)) EXPECT_FALSE(d.isDefault) << d.id;
  for (const ListedDevice& d : listInputDevices(fake, 30)) EXPECT_FALSE(d.isDefault) << d.id;  // not listed
}

}  // namespace
