#include "cli/command_line.h"

#include <gtest/gtest.h>

namespace {

// Puts a program name in front, where argv[0] stands, so the cases list just the options. The list
// is taken by value because the insertion changes it.
Settings parse(std::vector<std::string> args) {
  args.insert(args.begin(), "corvanelle-audio-tap");
  return parseCommandLine(args);
}

// Starts from default Settings, so a row names just the fields that differ and still holds if
// another default changes.
Settings with(std::function<void(Settings&)> change) {
  Settings s;
  change(s);
  return s;
}

struct ParseCase {
  std::vector<std::string> args;
  Settings expected;
};

// A value option takes the next word unexamined: in --device-id --list the second word becomes the
// device id and the mode keeps its default.
TEST(CommandLine, OptionTable) {
  const std::vector<ParseCase> cases = {
      {{}, Settings{}},
      {{"--list"}, with([](Settings& s) { s.mode = Mode::list; })},
      {{"--LIST", "-list", "--list=1", "list"}, Settings{}},
      // the last mode wins
      {{"--list", "--capture-device"}, with([](Settings& s) { s.mode = Mode::captureDevice; })},
      {{"--capture-device", "--list"}, with([](Settings& s) { s.mode = Mode::list; })},
      // a value is taken whatever it holds, "--mute" included
      {{"--bundle", "--mute"}, with([](Settings& s) { s.bundleId = "--mute"; })},
      {{"--exe", "", "--device-id", "--list"}, with([](Settings& s) { s.deviceId = "--list"; })},
      // a value option given last has no effect
      {{"--pid", "5", "--pid"}, with([](Settings& s) { s.pid = 5; })},
      {{"--bundle"}, Settings{}},
      {{"--rate"}, Settings{}},
      {{"--mute", "--mute"}, with([](Settings& s) { s.muteApp = true; })},
      {{"--capture-app", "--pid", "1234", "--rate", "44100", "--channels", "1"}, with([](Settings& s) {
         s.mode = Mode::captureApp;
         s.pid = 1234;
         s.sampleRate = 44100;
         s.channels = 1;
       })},
      {{"--capture-loopback", "--mute", "--pid", "5", "--bundle", "x"}, with([](Settings& s) {
         s.mode = Mode::captureLoopback;
         s.muteApp = true;
         s.pid = 5;
         // Not = "x": GCC 12 at -O3 takes that one-character assignment for an overlapping copy (-Wrestrict).
         s.bundleId = std::string("x");
       })},
      {{"--bundle", "com.Ex ample", "--exe", "Fire fox", "--device-id", " uid "}, with([](Settings& s) {
         s.bundleId = "com.Ex ample";
         s.exeName = "Fire fox";
         s.deviceId = " uid ";
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(parse(c.args), c.expected);
  }
}

TEST(CommandLine, AddedAndExcludedApplications) {
  const auto pid = [](std::int32_t value) { return AppTarget{.pid = value}; };
  const auto bundle = [](const char* value) { return AppTarget{.bundleId = value}; };
  const auto exe = [](const char* value) { return AppTarget{.exeName = value}; };
  const std::vector<ParseCase> cases = {
      // repeated, in the order given, beside the target's own options
      {{"--capture-app", "--add-pid", "41", "--pid", "40", "--add-bundle", "org.a.A", "--add-exe", "b", "--add-pid",
        "42"},
       with([&](Settings& s) {
         s.mode = Mode::captureApp;
         s.pid = 40;
         s.addedTargets = {pid(41), bundle("org.a.A"), exe("b"), pid(42)};
       })},
      {{"--exclude-exe", "mpv", "--exclude-pid", "7", "--exclude-bundle", "org.b.B", "--exclude-exe", "mpv"},
       with([&](Settings& s) {
         s.excludedTargets = {exe("mpv"), pid(7), bundle("org.b.B"), exe("mpv")};
       })},
      // a later --pid still overrides an earlier one; the added ones stay
      {{"--pid", "5", "--add-pid", "6", "--pid", "8"}, with([&](Settings& s) {
         s.pid = 8;
         s.addedTargets = {pid(6)};
       })},
      // pids read as --pid reads them; what names nothing is ignored
      {{"--add-pid", "+12", "--add-pid", "x", "--add-pid", "0", "--add-pid", "-3", "--exclude-pid", "99999999999"},
       with([&](Settings& s) { s.addedTargets = {pid(12)}; })},
      {{"--add-bundle", "", "--add-exe", "", "--exclude-bundle", ""}, Settings{}},
      // a value is taken whatever it holds; given last it has no effect
      {{"--add-exe", "--mute"}, with([&](Settings& s) { s.addedTargets = {exe("--mute")}; })},
      {{"--add-bundle", " Org.X "}, with([&](Settings& s) { s.addedTargets = {bundle(" Org.X ")}; })},
      {{"--exclude-pid", "5", "--add-pid"}, with([&](Settings& s) { s.excludedTargets = {pid(5)}; })},
      {{"--add-pids", "5", "--exclude"}, Settings{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(parse(c.args), c.expected);
  }
}

struct NumberCase {
  const char* value;
  std::int32_t pid;
  std::int64_t rate;
  std::int64_t channels;
};

// The pid must fit 32 bits or becomes 0, while rate and channels are read as 64-bit numbers and
// clamped to 8000..192000 and 1..32. So 2147483648 gives 0, 192000 and 32, but 9223372036854775808
// does not fit 64 bits either and gives the fallbacks 0, 48000 and 2.
TEST(CommandLine, NumbersFallBackAndClamp) {
  const std::vector<NumberCase> cases = {
      {"44100", 44100, 44100, 32},
      {"7999", 7999, 8000, 32},
      {"8000", 8000, 8000, 32},
      {"192000", 192000, 192000, 32},
      {"192001", 192001, 192000, 32},
      {"+22050", 22050, 22050, 32},
      {"22050Hz", 0, 48000, 2},
      {"0", 0, 8000, 1},
      {"-44100", -44100, 8000, 1},
      {"-1", -1, 8000, 1},
      {"-0", 0, 8000, 1},
      {"007", 7, 8000, 7},
      {"1", 1, 8000, 1},
      {"32", 32, 8000, 32},
      {"33", 33, 8000, 32},
      {"2147483647", 2147483647, 192000, 32},
      {"-2147483648", -2147483647 - 1, 8000, 1},
      {"2147483648", 0, 192000, 32},
      {"-2147483649", 0, 8000, 1},
      {"4294967296", 0, 192000, 32},
      {"9223372036854775807", 0, 192000, 32},
      {"-9223372036854775808", 0, 8000, 1},
      {"9223372036854775808", 0, 48000, 2},
      {"-9223372036854775809", 0, 48000, 2},
      {"", 0, 48000, 2},
      {"+", 0, 48000, 2},
      {"-", 0, 48000, 2},
      {"+-5", 0, 48000, 2},
      {"--5", 0, 48000, 2},
      {"++5", 0, 48000, 2},
      {" 5", 0, 48000, 2},
      {"5 ", 0, 48000, 2},
      {"44100.0", 0, 48000, 2},
      {"1,000", 0, 48000, 2},
      {"0x10", 0, 48000, 2},
      {"abc", 0, 48000, 2},
      {"two", 0, 48000, 2},
      {"\xd9\xa5", 0, 48000, 2},      // ARABIC-INDIC DIGIT FIVE
      {"\xef\xbc\x95", 0, 48000, 2},  // FULLWIDTH DIGIT FIVE
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The same text goes to three options, so one row shows how their treatment differs.
    const Settings s = parse({"--pid", c.value, "--rate", c.value, "--channels", c.value});
    EXPECT_EQ(s.pid, c.pid);
    EXPECT_EQ(s.sampleRate, c.rate);
    EXPECT_EQ(s.channels, c.channels);
  }
}

// An unreadable later value does not leave the earlier one standing: 12 then x gives 0.
TEST(CommandLine, PidNotANumberResetsAnEarlierValue) {
  EXPECT_EQ(parse({"--pid", "12", "--pid", "x"}).pid, 0);
  EXPECT_EQ(parse({"--rate", "96000", "--rate", "fast"}).sampleRate, 48000);
}

}  // namespace
