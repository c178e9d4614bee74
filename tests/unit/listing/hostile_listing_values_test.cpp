// The listing document stays one line of valid JSON whatever the platform reports:
// application and device texts that are not UTF-8, hold NUL or control characters or run
// to a megabyte, process identifiers at the ends of the 32-bit range, and devices whose
// nominal rate is not a number, infinite or negative.

#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "fakes/fake_audio_hardware.h"
#include "fakes/fake_workspace.h"
#include "listing/list_sources.h"
#include "support/child_process.h"

namespace {

using namespace std::string_literals;
using Json = nlohmann::ordered_json;

constexpr std::int32_t kPidMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kPidMin = std::numeric_limits<std::int32_t>::min();
constexpr std::size_t kMegabyte = 1 << 20;

// What a UTF-8 reader sees: each maximal ill-formed subsequence as U+FFFD.
std::string asRead(const std::string& bytes) {
  std::string out;
  icu::UnicodeString::fromUTF8(bytes).toUTF8String(out);
  return out;
}

// Runs the listing over the fakes in a child and parses the one line it wrote.
Json listingOf(const std::function<void(FakeAudioHardware&, FakeWorkspace&)>& furnish, bool offersProcessTaps) {
  const ChildResult r = runInChild([&](int) {
    FakeAudioHardware audio;
    FakeWorkspace workspace;
    furnish(audio, workspace);
    Platform platform{audio, workspace, offersProcessTaps};
    return runListSources(platform);
  });
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(!r.out.empty() && r.out.find('\n') == r.out.size() - 1) << "not one line";
  const Json doc = Json::parse(r.out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << r.out.substr(0, 200);
  // Compact, and escaped exactly as a JSON writer that escapes only what it must.
  if (!doc.is_discarded()) {
    EXPECT_TRUE(doc.dump() + "\n" == r.out);
  }
  return doc.is_discarded() ? Json::object() : doc;
}

struct HostileText {
  const char* name;  // the test's name
  std::string text;
};

const HostileText kHostileTexts[] = {
    {"IllFormedUtf8", "app \xff\xfe \xc3 \xed\xa0\x80 \xc0\xaf \xf4\x90\x80\x80 \xe2\x82"},
    {"EmbeddedNul", "app\0two"s},
    {"ControlCharacters", "\x01\x02\x08\x09\x0a\x0c\x0d\x1b\x1f\x7f app"},
    {"OneMegabyteOfAscii", std::string(kMegabyte, 'a')},
    {"OneMegabyteOfIllFormedBytes", std::string(kMegabyte, '\xff')},
    // Six bytes each once escaped.
    {"QuarterMegabyteOfControlCharacters", std::string(kMegabyte / 4, '\x01')},
};

class ListingOfHostileTexts : public testing::TestWithParam<HostileText> {};

// Every text of an application and of a device carries the hostile text.
TEST_P(ListingOfHostileTexts, EveryTextIsEscapedIntoOneLine) {
  const std::string& text = GetParam().text;
  const Json doc = listingOf(
      [&](FakeAudioHardware& audio, FakeWorkspace& workspace) {
        workspace.apps.push_back({100, text, text, "/opt/" + text, kActivationPolicyRegular});
        audio.addInputDevice(40, text, text, {2});
      },
      false);
  ASSERT_EQ(doc["apps"].size(), 1u);
  const Json& app = doc["apps"][0];
  EXPECT_EQ(app["bundleId"], asRead(text));
  EXPECT_EQ(app["name"], asRead(text));
  EXPECT_EQ(app["exeName"], asRead(text));
  ASSERT_EQ(doc["devices"].size(), 1u);
  EXPECT_EQ(doc["devices"][0]["id"], asRead(text));
  EXPECT_EQ(doc["devices"][0]["name"], asRead(text));
}

INSTANTIATE_TEST_SUITE_P(Texts, ListingOfHostileTexts, testing::ValuesIn(kHostileTexts),
                         [](const testing::TestParamInfo<HostileText>& info) { return info.param.name; });

// Applications whose keys differ only past an embedded NUL stay apart.
TEST(ListingOfHostileKeys, KeysDoNotEndAtAnEmbeddedNul) {
  const Json doc = listingOf(
      [](FakeAudioHardware&, FakeWorkspace& workspace) {
        workspace.apps.push_back({100, "com.a\0one"s, "One", std::nullopt, kActivationPolicyRegular});
        workspace.apps.push_back({101, "com.a\0two"s, "Two", std::nullopt, kActivationPolicyRegular});
        workspace.apps.push_back({102, "com.a"s, "Three", std::nullopt, kActivationPolicyRegular});
      },
      false);
  EXPECT_EQ(doc["apps"].size(), 3u);
}

TEST(ListingOfPids, PidsAtThe32BitLimits) {
  const Json doc = listingOf(
      [](FakeAudioHardware& audio, FakeWorkspace& workspace) {
        audio.addProcessObject(20, kPidMax, "", true);
        audio.addProcessObject(21, kPidMin, "com.example.min", true);  // no process has it: ignored
        audio.addProcessObject(22, -1, "com.example.neg", true);       // ignored
        workspace.apps = {
            {kPidMax, std::nullopt, "Max", std::nullopt, kActivationPolicyRegular},
            {kPidMin, "com.example.min", "Min", std::nullopt, kActivationPolicyRegular},
            {-1, "com.example.neg", "Neg", std::nullopt, kActivationPolicyRegular},
            {0, std::nullopt, "Zero", std::nullopt, kActivationPolicyRegular},
        };
      },
      true);
  const Json expected = Json::parse(R"json([
      {"pid":2147483647,"exeName":"Max","bundleId":"","name":"Max","windowTitle":"","hasActiveAudio":true,
       "hasAudioSession":true},
      {"pid":-2147483648,"exeName":"Min","bundleId":"com.example.min","name":"Min","windowTitle":"",
       "hasActiveAudio":false,"hasAudioSession":false},
      {"pid":-1,"exeName":"Neg","bundleId":"com.example.neg","name":"Neg","windowTitle":"","hasActiveAudio":false,
       "hasAudioSession":false},
      {"pid":0,"exeName":"Zero","bundleId":"","name":"Zero","windowTitle":"","hasActiveAudio":false,
       "hasAudioSession":false}])json");
  EXPECT_EQ(doc["apps"], expected);
}

TEST(ListingOfDevices, UnusableRatesAndHugeConfigurationsStillGiveValidEntries) {
  const struct {
    double rate;
    std::vector<std::uint32_t> streams;
    std::int64_t channels, sampleRate;
  } cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), {2}, 2, 48000},
      {std::numeric_limits<double>::infinity(), {2}, 2, 48000},
      {-std::numeric_limits<double>::infinity(), {2}, 2, 48000},
      {-44100.0, {1}, 1, 48000},
      {-0.0, {1}, 1, 48000},
      {std::numeric_limits<double>::denorm_min(), {1}, 1, 48000},
      {1e300, {1}, 1, 48000},
      {9223372036854774784.0, {1}, 1, 9223372036854774784},  // the largest double below 2^63
      {96000.9, std::vector<std::uint32_t>(5000, 1), 5000, 96000},
      {48000.0, std::vector<std::uint32_t>(4096, 0xFFFFFFFFu), std::int64_t(4096) * 0xFFFFFFFFu, 48000},
  };
  const Json doc = listingOf(
      [&](FakeAudioHardware& audio, FakeWorkspace&) {
        AudioObjectID id = 40;
        for (const auto& c : cases) audio.addInputDevice(id++, "uid", "Mic", c.streams, c.rate);
      },
      false);
  ASSERT_EQ(doc["devices"].size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(doc["devices"][i]["channels"], cases[i].channels);
    EXPECT_EQ(doc["devices"][i]["sampleRate"], cases[i].sampleRate);
  }
}

}  // namespace
