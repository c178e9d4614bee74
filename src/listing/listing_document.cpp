/*
 * Builds the listing's JSON by appending to a single string. The entry writers put out their keys
 * in a fixed order, texts pass through jsonEscape, and numbers and booleans go out bare.
 * Separators between entries belong to the list writer, so an entry writer must not add one of its
 * own.
 */
#include "listing/listing_document.h"

#include "base/host_texts.h"
#include "base/status_line.h"

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

// Only the value is escaped; the key must be a literal that needs no escaping.
void appendText(std::string& out, std::string_view key, std::string_view value) {
  out += '"';
  out += key;
  out += "\":\"";
  out += jsonEscape(value);
  out += '"';
}

void appendApp(std::string& out, const ListedApp& app) {
  out += "{\"pid\":";
  out += std::to_string(app.pid);
  out += ',';
  appendText(out, "exeName", app.exeName);
  out += ',';
  appendText(out, "bundleId", app.bundleId);
  out += ',';
  appendText(out, "name", app.name);
  out += ",\"windowTitle\":\"\",\"hasActiveAudio\":";
  out += boolText(app.hasActiveAudio);
  out += ",\"hasAudioSession\":";
  out += boolText(app.hasAudioSession);
  out += '}';
}

void appendDevice(std::string& out, const ListedDevice& device) {
  out += '{';
  appendText(out, "id", device.id);
  out += ',';
  appendText(out, "name", device.name);
  out += ",\"channels\":";
  out += std::to_string(device.channels);
  out += ",\"sampleRate\":";
  out += std::to_string(device.sampleRate);
  out += ",\"isDefault\":";
  out += boolText(device.isDefault);
  out += '}';
}

template <typename Entry, typename Append>
void appendList(std::string& out, const std::vector<Entry>& entries, Append append) {
  // The comma goes before every entry but the first: three entries give two commas, and an empty
  // list leaves the caller's brackets as [].
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    append(out, entries[i]);
  }
}

}  // namespace

std::string listingDocument(bool supportsAppCapture, const std::vector<ListedApp>& apps,
                            const std::vector<ListedDevice>& devices) {
  std::string out = "{\"available\":true,\"platform\":\"darwin\",\"supportsAppCapture\":";
  out += boolText(supportsAppCapture);
  out += ",\"supportsMuteOnTap\":";
  out += boolText(supportsAppCapture);
  out += ",\"apps\":[";
  appendList(out, apps, appendApp);
  out += "],\"devices\":[";
  appendList(out, devices, appendDevice);
  out += "],\"systemLoopbackDevices\":[";
  // Goes out unescaped and without a separator, so the constant must be one complete JSON element.
  if (supportsAppCapture) out += kSystemLoopbackObject;
  out += "]}\n";
  return out;
}
