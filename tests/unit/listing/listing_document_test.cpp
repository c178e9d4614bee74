/*
 * Pins the JSON text that listingDocument builds from a capability flag, the applications and the
 * devices. The first three tests compare the whole string, so a change in key order, spacing or
 * commas fails them; the last two look at how single texts are escaped and repaired. Each test
 * also sends its text through parseDocument, which checks the line framing and that a real JSON
 * parser accepts it.
 */
#include "listing/listing_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/host_texts.h"

namespace {

// One line, one line feed at its end, and valid JSON (nlohmann rejects ill-formed UTF-8).
nlohmann::ordered_json parseDocument(const std::string& document) {
  // A line feed inside a text must be written as backslash and n, two characters that this count
  // does not see.
  EXPECT_EQ(std::count(document.begin(), document.end(), '\n'), 1);
  EXPECT_EQ(document.back(), '\n');
  // The parser throws on malformed input, which fails the test. The ordered type keeps the keys as
  // written; the plain one would sort them.
  return nlohmann::ordered_json::parse(document);
}

// Empty lists are still written as [], so a reader finds the same keys in each document.
TEST(ListingDocument, OlderSystemWithNothingToList) {
  const std::string document = listingDocument(false, {}, {});
  EXPECT_EQ(document,
            "{\"available\":true,\"platform\":\"darwin\",\"supportsAppCapture\":false,\"supportsMuteOnTap\":false,"
            "\"apps\":[],\"devices\":[],\"systemLoopbackDevices\":[]}\n");
  parseDocument(document);
}

TEST(ListingDocument, NewerSystemOffersTheLoopbackObject) {
  // The expected text below is built from this constant, so that comparison alone would pass
  // whatever the constant held. Its length here and its parsed content further down pin it
  // independently.
  EXPECT_EQ(kSystemLoopbackObject.size(), 119u);
  const std::string document = listingDocument(true, {}, {});
  EXPECT_EQ(document,
            "{\"available\":true,\"platform\":\"darwin\",\"supportsAppCapture\":true,\"supportsMuteOnTap\":true,"
            "\"apps\":[],\"devices\":[],\"systemLoopbackDevices\":[" +
                std::string(kSystemLoopbackObject) + "]}\n");
  const auto json = parseDocument(document);
  EXPECT_EQ(json["systemLoopbackDevices"],
            nlohmann::ordered_json::parse(R"json([{"id":"default","name":"System Audio (All Apps except CorvanellePRO)",
                "channels":2,"sampleRate":48000,"isDefault":true}])json"));
}

TEST(ListingDocument, WritesEntriesInOrderWithCommasOnlyBetween) {
  // The second pid is the largest signed 32-bit value, and its empty bundle id must appear as ""
  // instead of being left out.
  const std::vector<ListedApp> apps{{-1, "player", "com.x.player", "Player", true, true},
                                    {2147483647, "tool", "", "Tool", false, false}};
  const std::vector<ListedDevice> devices{{"usb", "USB Mic", 3, 44100, true}};
  const std::string document = listingDocument(false, apps, devices);
  EXPECT_EQ(document,
            "{\"available\":true,\"platform\":\"darwin\",\"supportsAppCapture\":false,\"supportsMuteOnTap\":false,"
            "\"apps\":[{\"pid\":-1,\"exeName\":\"player\",\"bundleId\":\"com.x.player\",\"name\":\"Player\","
            "\"windowTitle\":\"\",\"hasActiveAudio\":true,\"hasAudioSession\":true},"
            "{\"pid\":2147483647,\"exeName\":\"tool\",\"bundleId\":\"\",\"name\":\"Tool\",\"windowTitle\":\"\","
            "\"hasActiveAudio\":false,\"hasAudioSession\":false}],"
            "\"devices\":[{\"id\":\"usb\",\"name\":\"USB Mic\",\"channels\":3,\"sampleRate\":44100,"
            "\"isDefault\":true}],\"systemLoopbackDevices\":[]}\n");
  const auto json = parseDocument(document);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"available", "platform", "supportsAppCapture", "supportsMuteOnTap", "apps",
                                            "devices", "systemLoopbackDevices"}));
  EXPECT_EQ(json["apps"].size(), 2u);
  EXPECT_EQ(json["apps"][0]["pid"], -1);
}

TEST(ListingDocument, EscapesEveryText) {
  const std::string awkward = "say \"hi\" \\ now\n\ttab\x01\x1f\x7f/\xC3\xA9\xF0\x9F\x98\x80";
  const std::vector<ListedApp> apps{{7, awkward, "b\\\"", awkward, false, true}};
  const std::vector<ListedDevice> devices{{"id\r\b\f", awkward, 1, 48000, false}};
  const std::string document = listingDocument(true, apps, devices);
  const std::string escaped = "say \\\"hi\\\" \\\\ now\\n\\ttab\\u0001\\u001f\x7f/\xC3\xA9\xF0\x9F\x98\x80";
  EXPECT_NE(document.find("\"exeName\":\"" + escaped + "\",\"bundleId\":\"b\\\\\\\"\",\"name\":\"" + escaped + "\""),
            std::string::npos);
  EXPECT_NE(document.find("{\"id\":\"id\\r\\b\\f\",\"name\":\"" + escaped + "\""), std::string::npos);
  const auto json = parseDocument(document);
  EXPECT_EQ(json["apps"][0]["exeName"], awkward);
  EXPECT_EQ(json["apps"][0]["bundleId"], "b\\\"");
  EXPECT_EQ(json["devices"][0]["id"], "id\r\b\f");
  EXPECT_EQ(json["devices"][0]["name"], awkward);
}

TEST(ListingDocument, IllFormedTextStillGivesValidJson) {
  // A byte that UTF-8 never uses, a lead byte without its follower, and an encoded surrogate. The
  // first is checked to become U+FFFD; for the other two it is enough that the document parses.
  const std::vector<ListedApp> apps{{7, "bad\xFF", "\xC3", "ok\xED\xA0\x80", false, false}};
  const auto json = parseDocument(listingDocument(false, apps, {}));
  EXPECT_EQ(json["apps"][0]["exeName"], "bad\xEF\xBF\xBD");
}

}  // namespace
