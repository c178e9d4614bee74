// The listing over random fake audio services and workspaces. Process identifiers, bundle
// identifiers and names come mostly from small palettes (our own pid and our parent's,
// the host, Finder and the Dock, names that differ only in case or normalisation), so
// that the rules meet; every property read can be absent, hidden, failing or odd.
//
// The document must be one line of JSON whose compact form is exactly the bytes written,
// with the members in order; no own, parent, host, Finder or Dock entry; the applications
// in order (producing output, then audio clients, each by lower-cased name); at most one
// default device; and the entries those rules give, computed here a second time straight
// from the rules.

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "audio/text_rules.h"
#include "base/host_bundle_id.h"
#include "fakes/fake_audio_hardware.h"
#include "fakes/fake_workspace.h"
#include "fuzz_support.h"
#include "listing/list_sources.h"
#include "support/text_rules_support.h"

namespace {

using Json = nlohmann::ordered_json;

// Compared as parsed JSON, so the spacing of this literal does not matter, but its members and
// values do.
constexpr std::string_view kLoopbackObject =
    R"json({"id":"default","name":"System Audio (All Apps except CorvanellePRO)","channels":2,)json"
    R"json("sampleRate":48000,"isDefault":true})json";

// An index into a palette, one past it for a text from the input, two past for none.
std::optional<std::string> pickText(FuzzReader& in, const std::vector<std::string>& palette) {
  // With the 12 bundle identifiers there are 14 choices: byte 0 or 14 gives the first entry, 12
  // reads a text from the input, and 13 gives no text at all, which differs from the empty text in
  // the palette.
  const std::size_t choice = in.take<std::uint8_t>() % (palette.size() + 2);
  if (choice < palette.size()) return palette[choice];
  if (choice == palette.size()) return std::string(in.takeText());
  return std::nullopt;
}

std::int32_t pickPid(FuzzReader& in) {
  const std::int32_t palette[] = {getpid(),
                                  getppid(),
                                  1,
                                  2,
                                  3,
                                  100,
                                  101,
                                  std::numeric_limits<std::int32_t>::max(),
                                  std::numeric_limits<std::int32_t>::min(),
                                  -1,
                                  0};
  // Eleven entries and one extra choice: byte 11 reads four more bytes as any pid, while the
  // others cost one byte. Zero and the negative pids are there because buildScene expects process
  // objects with them to be left out.
  const std::size_t choice = in.take<std::uint8_t>() % (std::size(palette) + 1);
  return choice < std::size(palette) ? palette[choice] : in.take<std::int32_t>();
}

// The host, Finder and Dock identifiers appear exactly, and "com.apple.Finder" differs in case, so
// the exact comparison in expectedApps does not exclude it. "player" can also be the executable
// name of an application without a bundle, so both kinds of key can meet.
const std::vector<std::string>& bundlePalette() {
  static const std::vector<std::string> palette = {"",
                                                   std::string(HostBundleId),
                                                   "com.apple.finder",
                                                   "com.apple.dock",
                                                   "com.apple.Finder",
                                                   "org.example.player",
                                                   "Org.Example.Player",
                                                   "player",
                                                   "\xC4\xB0stanbul",  // İ lower-cases to i + U+0307
                                                   "i\xCC\x87stanbul",
                                                   "caf\xC3\xA9",
                                                   "cafe\xCC\x81"};
  return palette;
}

// The accented names are split after \x89 and \x81 because the "c" that follows is a hexadecimal
// digit and would be read as part of the escape. The last entry holds a quote, a backslash and a
// newline, which must come out escaped or the document is no longer one line.
const std::vector<std::string>& namePalette() {
  static const std::vector<std::string> palette = {"",
                                                   "alpha",
                                                   "Beta",
                                                   "gamma",
                                                   "Player",
                                                   "App",
                                                   "\xC3\x89"
                                                   "cole",
                                                   "E\xCC\x81"
                                                   "cole",
                                                   "\xCE\xA3\xCE\xA3",
                                                   "a\"b\\c\n"};
  return palette;
}

// Covers the shapes that matter for taking the last component: empty, root alone, a trailing
// slash, no slash, and an executable inside an application bundle.
const std::vector<std::string>& pathPalette() {
  static const std::vector<std::string> palette = {
      "", "/", "/usr/bin/player", "/opt/Player", "/usr/bin/", "player", "/Applications/Alpha.app/Contents/MacOS/alpha"};
  return palette;
}

// Only the first two tap names start with the full "CorvanellePRO-Tap-" and are expected to be
// dropped; the lower-case one and the one without the last hyphen stay listed. "Audio Input"
// equals the fallback for a missing name, and the explicit length 7 keeps the NUL inside the last
// text.
const std::vector<std::string>& deviceNamePalette() {
  static const std::vector<std::string> palette = {"Desk Mic",
                                                   "CorvanellePRO-Tap-0A1B2C3D",
                                                   "CorvanellePRO-Tap-",
                                                   "corvanellepro-tap-0A1B2C3D",
                                                   "CorvanellePRO-Tap",
                                                   "Audio Input",
                                                   "",
                                                   std::string("Mic\0Two", 7)};
  return palette;
}

// --- the fake platform, and what the rules say about it ---------------------------------

struct ProcessObject {
  std::int32_t pid;
  std::string bundleId;  // a null text reads as ""
  bool running;
};

// How a property is offered: present and read, absent, hidden from hasProperty, failing.
enum class Offer { present, absent, hidden, failing };

Offer pickOffer(FuzzReader& in) {
  const auto raw = in.take<std::uint8_t>();
  // Bytes from 200 up pick one of the other three by the order of the enumerators: 201 is absent,
  // 202 hidden, 200 failing. Reordering Offer changes what existing inputs mean.
  return raw < 200 ? Offer::present : Offer(1 + raw % 3);
}

void offerText(FakeAudioHardware& audio, AudioObjectID object, AudioObjectPropertySelector selector, Offer offer,
               const std::optional<std::string>& text) {
  // Returning before setText leaves the property out of the fake; the hidden and failing cases
  // store the text first and then spoil access to it.
  if (offer == Offer::absent) return;
  audio.setText(object, selector, text);
  FakeProperty& p = audio.property(object, selector);
  p.hidden = offer == Offer::hidden;
  if (offer == Offer::failing) p.dataStatus = 0x21756E6B;
}

// The text a read gives: absent unless present, read successfully and not a null reference.
std::optional<std::string> readText(Offer offer, const std::optional<std::string>& text) {
  return offer == Offer::present ? text : std::nullopt;
}

struct DeviceModel {
  AudioObjectID id;
  std::int64_t channels;  // as read: 0 when the configuration cannot be sized or read
  std::optional<std::string> name, uid;
  std::optional<double> rate;
};

// Adds up the channels of the buffers that are both claimed and wholly present. With an 8-byte
// header and 16-byte AudioBuffers, 40 bytes hold two: a claim of 5 still counts two, a claim of 1
// counts one. The 64-bit total matters, as each count may be any 32-bit value.
std::int64_t channelsInBytes(const std::vector<std::uint8_t>& bytes) {
  constexpr std::size_t header = offsetof(AudioBufferList, mBuffers);
  if (bytes.size() < 4) return 0;
  std::uint32_t claimed;
  std::memcpy(&claimed, bytes.data(), 4);
  const std::size_t fit = bytes.size() < header ? 0 : (bytes.size() - header) / sizeof(AudioBuffer);
  std::int64_t total = 0;
  for (std::size_t i = 0; i < claimed && i < fit; ++i) {
    std::uint32_t channels;
    std::memcpy(&channels, bytes.data() + header + i * sizeof(AudioBuffer), 4);
    total += channels;
  }
  return total;
}

// Sets up one device in the fake and records in the model what a reader should get from it. Every
// fault put into the fake must be mirrored in the model, or expectedDevices would disagree with a
// correct listing.
DeviceModel addDevice(FuzzReader& in, FakeAudioHardware& audio, AudioObjectID id) {
  DeviceModel d{id, 0, {}, {}, {}};
  // Stream configuration: well formed, or sized, claimed or read wrongly.
  const auto streams = in.take<std::uint8_t>();
  std::vector<std::uint32_t> channels(in.take<std::uint8_t>() % 5);
  // A remainder of 15 by 16 is 7 by 8, which takes the default case below, so these long lists
  // stay undamaged.
  if (streams % 16 == 15) channels.resize(1000 + in.take<std::uint8_t>());  // hundreds of streams
  // Bit 16 allows any 32-bit channel count; otherwise counts run from 0 to 3, so devices whose
  // streams add up to no channels are common.
  for (auto& c : channels) c = streams & 16 ? in.take<std::uint32_t>() : in.take<std::uint8_t>() % 4;
  audio.setInputStreams(id, channels);
  FakeProperty& config = audio.property(id, kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput);
  // A copy taken before any damage; from here on it stands for the bytes a reader can get, while
  // config is what the fake offers.
  std::vector<std::uint8_t> readable = config.bytes;
  switch (streams % 8) {
    case 1:
      audio.removeProperty(id, kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput);
      readable.clear();
      break;
    case 2:
      // Without a size there is nothing to read, so the expected channel count is 0, the same as
      // when the data read fails in the next case.
      config.sizeStatus = -50;
      readable.clear();
      break;
    case 3:
      config.dataStatus = -50;
      readable.clear();
      break;
    case 4: {  // the size query disagrees with the data
      const std::uint32_t size = in.take<std::uint16_t>() % 4096;
      config.reportedSize = size;
      // A larger reported size adds no data, hence the minimum. A smaller one cuts the list: 20
      // bytes with an 8-byte header and 16-byte buffers leave no whole buffer and so 0 channels.
      readable.resize(std::min<std::size_t>(size, readable.size()));
      break;
    }
    case 5: {  // the list claims more or fewer buffers than it holds
      const auto claimed = in.take<std::uint32_t>();
      // The claim goes into both copies; channelsInBytes then limits it to the buffers that fit.
      std::memcpy(config.bytes.data(), &claimed, 4);
      std::memcpy(readable.data(), &claimed, 4);
      break;
    }
    default: break;
  }
  d.channels = channelsInBytes(readable);

  // The text is drawn before the offer, so an absent name uses up the same input as a present one
  // and the fields after it keep their place.
  const std::optional<std::string> name = pickText(in, deviceNamePalette());
  const Offer nameOffer = pickOffer(in);
  offerText(audio, id, kAudioObjectPropertyName, nameOffer, name);
  d.name = readText(nameOffer, name);

  // An empty UID is still a UID and is listed as "", while an absent one falls back to the device
  // number. "default" is also the id of the loopback object.
  const std::optional<std::string> uid = pickText(in, {"mic-uid", "", "default", "0"});
  const Offer uidOffer = pickOffer(in);
  offerText(audio, id, kAudioDevicePropertyDeviceUID, uidOffer, uid);
  d.uid = readText(uidOffer, uid);

  // Values around the limits of the rate rule: 44100.9 truncates to 44100, 0.99 to 0 and so to the
  // 48000 fallback. 9223372036854775808.0 is 2^63, just too large for int64_t, and the entry after
  // it is the largest double below that.
  static const double kRates[] = {48000.0,
                                  44100.9,
                                  0.0,
                                  0.99,
                                  1.0,
                                  -1.0,
                                  -44100.0,
                                  std::numeric_limits<double>::quiet_NaN(),
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  9223372036854775808.0,
                                  9223372036854774784.0,
                                  1e300,
                                  std::numeric_limits<double>::denorm_min()};
  // 14 rates and two more choices: 14 reads any double from the input, 15 takes the short read
  // below.
  const auto rateChoice = in.take<std::uint8_t>() % (std::size(kRates) + 2);
  const Offer rateOffer = pickOffer(in);
  if (rateOffer != Offer::absent) {
    if (rateChoice == std::size(kRates) + 1) {
      // Fewer than 8 bytes: the read fills the front of a zeroed value.
      const std::string_view bytes = in.takeBytes(in.take<std::uint8_t>() % 8);
      audio.setBytes(id, kAudioDevicePropertyNominalSampleRate, bytes.data(), bytes.size());
      double value = 0;
      std::memcpy(&value, bytes.data(), bytes.size());
      d.rate = value;
    } else {
      const double value = rateChoice < std::size(kRates) ? kRates[rateChoice] : in.take<double>();
      audio.setFloat64(id, kAudioDevicePropertyNominalSampleRate, value);
      d.rate = value;
    }
    FakeProperty& p = audio.property(id, kAudioDevicePropertyNominalSampleRate);
    p.hidden = rateOffer == Offer::hidden;
    if (rateOffer == Offer::failing) p.dataStatus = -50;
    // The value was recorded above whatever the offer, so a hidden or failing rate has to be
    // forgotten again here.
    if (rateOffer != Offer::present) d.rate.reset();
  }
  return d;
}

struct Scene {
  bool offersProcessTaps = false;
  std::vector<ProcessObject> objects;  // as read, before any rule
  std::vector<RunningApplication> apps;
  std::vector<DeviceModel> devices;
  AudioObjectID defaultDevice = kAudioObjectUnknown;
};

// Fills the fakes and the model side by side from the same input. It leaves scene.apps empty; the
// caller copies the applications from the workspace afterwards. The order of the reads is the
// input format, so moving one changes the meaning of every saved input.
Scene buildScene(FuzzReader& in, FakeAudioHardware& audio, FakeWorkspace& workspace) {
  Scene scene;
  const auto flags = in.take<std::uint8_t>();
  scene.offersProcessTaps = flags & 1;

  const std::size_t objectCount = in.take<std::uint8_t>() % 16;
  for (std::size_t i = 0; i < objectCount; ++i) {
    // Process objects get 10 to 24 and devices 50 to 58, so the two ranges cannot collide.
    const AudioObjectID id = 10 + AudioObjectID(i);
    const std::int32_t pid = pickPid(in);
    const std::optional<std::string> bundle = pickText(in, bundlePalette());
    const bool running = in.take<std::uint8_t>() & 1;
    audio.addProcessObject(id, pid, "", running);
    // Replaces the empty bundle set just before, which lets the identifier also be a null text.
    audio.setText(id, kAudioProcessPropertyBundleID, bundle);
    // A pid below 1 stays in the fake but not in the model, so the listing has to ignore that
    // object.
    if (pid >= 1) scene.objects.push_back({pid, bundle.value_or(""), running});
  }

  const std::size_t appCount = in.take<std::uint8_t>() % 16;
  for (std::size_t i = 0; i < appCount; ++i) {
    RunningApplication app;
    app.processIdentifier = pickPid(in);
    app.bundleIdentifier = pickText(in, bundlePalette());
    app.localizedName = pickText(in, namePalette());
    app.executablePath = pickText(in, pathPalette());
    const auto policy = in.take<std::uint8_t>();
    // Mostly 0 to 2, rarely any 64-bit value. 0 is the one policy that expectedApps lists without
    // an audio session.
    app.activationPolicy = policy < 250 ? policy % 3 : in.take<std::int64_t>();
    workspace.apps.push_back(app);
  }

  const std::size_t deviceCount = in.take<std::uint8_t>() % 10;
  std::vector<AudioObjectID> deviceIds;
  for (std::size_t i = 0; i < deviceCount; ++i) {
    deviceIds.push_back(50 + AudioObjectID(i));
    scene.devices.push_back(addDevice(in, audio, deviceIds.back()));
  }
  // With no devices the list property is not set here, so the listing also meets a system object
  // without one.
  if (!deviceIds.empty()) audio.setObjectList(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, deviceIds);
  // The devices were read from the input all the same, so the default device choice that follows
  // is decoded as usual; the model just expects none of them.
  if (flags & 2) {
    audio.property(kAudioObjectSystemObject, kAudioHardwarePropertyDevices).sizeStatus = -50;
    scene.devices.clear();
  }

  switch (in.take<std::uint8_t>() % 5) {
    case 0: break;  // no default device
    case 1: {
      // With no devices, 50 names a device that does not exist, and the remainder by zero is
      // avoided.
      const AudioObjectID id = deviceCount == 0 ? 50 : 50 + in.take<std::uint8_t>() % deviceCount;
      audio.setUInt32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, id);
      scene.defaultDevice = id;
      break;
    }
    case 2: {
      const auto id = in.take<std::uint32_t>();
      audio.setUInt32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, id);
      scene.defaultDevice = id;
      break;
    }
    case 3:
      // The stored value names the first device, but reading it fails: defaultDevice stays unknown
      // and device 50 must not be marked as default.
      audio.setUInt32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, 50);
      audio.property(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice).dataStatus = -50;
      break;
    default: {  // two bytes: the front of a zeroed identifier
      const auto low = in.take<std::uint16_t>();
      // On a little-endian machine the two bytes are the low half of the identifier, so the value
      // 50 still marks the first device.
      audio.setBytes(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice, &low, sizeof low);
      scene.defaultDevice = low;
    }
  }
  return scene;
}

// --- the rules, a second time --------------------------------------------------------------

struct ExpectedApp {
  std::int32_t pid;
  std::string exeName, bundleId, name;
  bool active, session;
};

// Works out the entries from the model in two passes: first the audio state by pid and by bundle,
// then the applications, merged under one key. The map is ordered by that key, not by listing
// order, which checkDocument tests separately.
std::map<std::string, ExpectedApp> expectedApps(const Scene& scene) {
  const std::int32_t own = getpid(), parent = getppid();
  std::map<std::int32_t, bool> byPid;
  std::map<std::string, bool> byBundle;
  if (scene.offersProcessTaps) {
    for (const ProcessObject& o : scene.objects) {
      if (o.pid == own || o.pid == parent || o.bundleId == HostBundleId) continue;
      // For a repeated pid the last object wins, while a bundle counts as running if one of its
      // objects is. Running then idle objects with pid 100 and one bundle leave the pid idle but
      // the bundle active. Empty bundles are kept out, or applications without one would match
      // each other's audio.
      byPid[o.pid] = o.running;
      if (!o.bundleId.empty()) byBundle[o.bundleId] = byBundle[o.bundleId] || o.running;
    }
  }
  std::map<std::string, ExpectedApp> apps;
  for (const RunningApplication& app : scene.apps) {
    const std::int32_t pid = app.processIdentifier;
    if (pid == own || pid == parent) continue;
    const std::string bundle = app.bundleIdentifier.value_or("");
    if (bundle == HostBundleId || bundle == "com.apple.finder" || bundle == "com.apple.dock") continue;
    // An application has a session through its own pid or through a process that shares its exact
    // bundle identifier, such as a helper with another pid.
    const bool session = byPid.count(pid) || (!bundle.empty() && byBundle.count(bundle));
    if (!session && app.activationPolicy != 0) continue;
    // Only a missing name falls through to the path and then to "App"; an empty localised name is
    // kept as it is.
    std::string name = app.localizedName    ? *app.localizedName
                       : app.executablePath ? lastPathComponent(*app.executablePath)
                                            : "App";
    std::string exeName = app.executablePath ? lastPathComponent(*app.executablePath) : name;
    const bool active =
        (byPid.count(pid) && byPid[pid]) || (!bundle.empty() && byBundle.count(bundle) && byBundle[bundle]);
    const std::string key = caseInsensitiveKey(bundle.empty() ? exeName : bundle);
    // emplace keeps the first application under a key, so its pid and names stand. Later ones add
    // only their state: pid 100 idle, then pid 101 active under the same key, gives one entry with
    // pid 100 and active true.
    const auto [it, isNew] = apps.emplace(key, ExpectedApp{pid, exeName, bundle, name, active, session});
    if (!isNew) {
      it->second.active = it->second.active || active;
      it->second.session = it->second.session || session;
    }
  }
  return apps;
}

Json expectedDevices(const Scene& scene) {
  Json devices = Json::array();
  for (const DeviceModel& d : scene.devices) {
    if (d.channels < 1) continue;
    const std::string name = d.name.value_or("Audio Input");
    // rfind starting at 0 can match only at the front, so this is a prefix test; a name with the
    // text further in stays listed.
    if (name.rfind("CorvanellePRO-Tap-", 0) == 0) continue;
    std::int64_t rate = 48000;
    // The comparison with 2^63 comes before the cast, as converting a double outside the range of
    // int64_t is undefined. NaN, infinities, 1e300 and anything below 1 keep 48000.
    if (d.rate && std::isfinite(*d.rate) && std::trunc(*d.rate) >= 1.0 && std::trunc(*d.rate) < 9223372036854775808.0)
      rate = static_cast<std::int64_t>(std::trunc(*d.rate));
    Json device;
    device["id"] = wellFormedUtf8(d.uid.value_or(std::to_string(d.id)));
    device["name"] = wellFormedUtf8(name);
    device["channels"] = d.channels;
    device["sampleRate"] = rate;
    device["isDefault"] = d.id == scene.defaultDevice;
    devices.push_back(device);
  }
  return devices;
}

// Entries equal in both flags and in lower-cased name are before each other in neither direction,
// so the document may list them in either order.
bool listedBefore(const Json& a, const Json& b) {
  if (a["hasActiveAudio"] != b["hasActiveAudio"]) return a["hasActiveAudio"] == true;
  if (a["hasAudioSession"] != b["hasAudioSession"]) return a["hasAudioSession"] == true;
  return textLess(lowerCased(a["name"].get<std::string>()), lowerCased(b["name"].get<std::string>()));
}

void checkDocument(const Scene& scene, const std::string& out) {
  // The only newline is the last character, so one inside a name has to be escaped.
  FUZZ_CHECK(!out.empty() && out.back() == '\n' && out.find('\n') == out.size() - 1);
  FUZZ_CHECK(isValidUtf8(out));
  // Json keeps members in the order read, which lets the dump below be compared byte for byte with
  // the output.
  const Json doc = Json::parse(out, nullptr, false);
  FUZZ_CHECK(doc.is_object());
  // Compact JSON, members in order, escaped as jsonEscape does: exactly nlohmann's own form.
  FUZZ_CHECK(doc.dump() + "\n" == out);
  std::vector<std::string> keys;
  for (const auto& member : doc.items()) keys.push_back(member.key());
  FUZZ_CHECK((keys == std::vector<std::string>{"available", "platform", "supportsAppCapture", "supportsMuteOnTap",
                                               "apps", "devices", "systemLoopbackDevices"}));
  FUZZ_CHECK(doc["available"] == true && doc["platform"] == "darwin");
  FUZZ_CHECK(doc["supportsAppCapture"] == scene.offersProcessTaps);
  FUZZ_CHECK(doc["supportsMuteOnTap"] == scene.offersProcessTaps);
  FUZZ_CHECK(doc["systemLoopbackDevices"] ==
             (scene.offersProcessTaps ? Json::array({Json::parse(kLoopbackObject)}) : Json::array()));

  const std::map<std::string, ExpectedApp> expected = expectedApps(scene);
  const Json& apps = doc["apps"];
  // Equal counts, unique keys and a match for each entry together show that the two sets are the
  // same; the last two are tested in the loop.
  FUZZ_CHECK(apps.size() == expected.size());
  std::map<std::string, int> seen;
  for (std::size_t i = 0; i < apps.size(); ++i) {
    const Json& app = apps[i];
    std::vector<std::string> appKeys;
    for (const auto& member : app.items()) appKeys.push_back(member.key());
    FUZZ_CHECK((appKeys == std::vector<std::string>{"pid", "exeName", "bundleId", "name", "windowTitle",
                                                    "hasActiveAudio", "hasAudioSession"}));
    const std::int32_t pid = app["pid"];
    const std::string bundle = app["bundleId"];
    FUZZ_CHECK(pid != getpid() && pid != getppid());
    FUZZ_CHECK(bundle != HostBundleId && bundle != "com.apple.finder" && bundle != "com.apple.dock");
    FUZZ_CHECK(app["windowTitle"] == "");
    // Producing output implies having a session, as expectedApps derives both from the same
    // lookups.
    FUZZ_CHECK(app["hasActiveAudio"] == false || app["hasAudioSession"] == true);
    if (!scene.offersProcessTaps) FUZZ_CHECK(app["hasAudioSession"] == false);
    // Tests for a strict inversion only, so ties pass.
    if (i > 0) FUZZ_CHECK(!listedBefore(app, apps[i - 1]));

    // Rebuilt from the printed members by the same rule as in expectedApps: the bundle, or the
    // executable name when there is none.
    const std::string key = caseInsensitiveKey(bundle.empty() ? app["exeName"].get<std::string>() : bundle);
    FUZZ_CHECK(++seen[key] == 1);
    const auto it = expected.find(key);
    FUZZ_CHECK(it != expected.end());
    const ExpectedApp& e = it->second;
    FUZZ_CHECK(pid == e.pid && bundle == wellFormedUtf8(e.bundleId));
    FUZZ_CHECK(app["exeName"] == wellFormedUtf8(e.exeName) && app["name"] == wellFormedUtf8(e.name));
    FUZZ_CHECK(app["hasActiveAudio"] == e.active && app["hasAudioSession"] == e.session);
  }

  const Json& devices = doc["devices"];
  // Compares whole arrays, so the devices must also keep the order in which the system lists them.
  FUZZ_CHECK(devices == expectedDevices(scene));
  int defaults = 0;
  for (const Json& device : devices) {
    FUZZ_CHECK(device["channels"] >= 1 && device["sampleRate"] >= 1);
    defaults += device["isDefault"] == true;
  }
  FUZZ_CHECK(defaults <= 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  keepReportsOnStandardError();
  return 0;
}

// Input: flags (1 process taps, 2 device list unreadable), process objects (count, then
// pid, bundle id, running each), running applications (count, then pid, bundle id, name,
// executable, policy each), devices (count, then stream configuration, name, UID, rate
// each), the default device. Palette choices are one byte each; see the readers above.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzReader in(data, size);
  FakeAudioHardware audio;
  FakeWorkspace workspace;
  Scene scene = buildScene(in, audio, workspace);
  // Must follow buildScene, which puts the applications only into the workspace; expectedApps
  // reads them from the scene.
  scene.apps = workspace.apps;
  Platform platform{audio, workspace, scene.offersProcessTaps};
  std::string out;
  std::int32_t status;
  {
    CapturedOutput captured(STDOUT_FILENO);
    status = runListSources(platform);
    // The text has to be taken inside the block, while the capture still exists; standard output
    // is back in place before the checks.
    out = captured.text();
  }
  FUZZ_CHECK(status == 0);
  checkDocument(scene, out);
  return 0;
}
