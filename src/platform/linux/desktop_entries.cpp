/*
 * Finds the desktop entry that belongs to an application id and takes its name and visibility
 * flags from it. Two functions turn the values of environment variables, passed in by the caller,
 * into lists ordered best first: the folders to search and the locales to prefer. The lookup takes
 * both lists, stops at the first file it can read and hands that text to the parser. Nothing is
 * kept between calls.
 */
#include "platform/linux/desktop_entries.h"

#include <algorithm>

#include "platform/linux/small_files.h"

namespace {

// The escapes of a desktop entry's string values: \s \n \t \r \\.
std::string unescapeValue(std::string_view value) {
  // One pass from left to right, so a backslash that an escape produces never starts another: \\n
  // in the file gives a backslash and an n, not a newline.
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept; the check also keeps the ++i
    // below inside the text.
    if (value[i] != '\\' || i + 1 == value.size()) {
      text += value[i];
      continue;
    }
    switch (value[++i]) {
      case 's': text += ' '; break;
      case 'n': text += '\n'; break;
      case 't': text += '\t'; break;
      case 'r': text += '\r'; break;
      case '\\': text += '\\'; break;
      default: text += '\\'; text += value[i];
    }
  }
  return text;
}

}  // namespace

// The desktop entry whose file id is appId: <folder>/<appId>.desktop, or one folder down,
// where the id's "-" stands for the "/" (kde4/foo.desktop has the id kde4-foo). The first
// folder that has the file decides, even when its entry is hidden.
std::optional<DesktopEntry> findDesktopEntry(const std::vector<std::string>& folders,
                                             const std::vector<std::string>& locales, const std::string& appId) {
  for (const auto& folder : folders) {
    std::vector<std::string> candidates{folder + "/" + appId + ".desktop"};
    // Each dash in turn is tried as the one folder separator: a-b-c gives a-b-c.desktop, then
    // a/b-c.desktop, then a-b/c.desktop.
    for (auto dash = appId.find('-'); dash != std::string::npos; dash = appId.find('-', dash + 1)) {
      candidates.push_back(folder + "/" + appId.substr(0, dash) + "/" + appId.substr(dash + 1) + ".desktop");
    }
    for (const auto& path : candidates) {
      // A file that can be read but holds no valid entry ends the search too, with an absent
      // result.
      if (auto text = readSmallFile(path)) return parseDesktopEntry(*text, locales);
    }
  }
  return std::nullopt;
}

std::optional<DesktopEntry> parseDesktopEntry(std::string_view text, const std::vector<std::string>& nameLocales) {
  bool inMainGroup = false;
  bool seenMainGroup = false;
  std::optional<std::string> name;
  // The best localized Name so far: its place in nameLocales.
  std::optional<std::string> localizedName;
  // The search below yields this same rank for a locale that is not in the list, so such a name
  // never passes the comparison.
  std::size_t localizedRank = nameLocales.size();
  DesktopEntry entry;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const auto line = trimBlanks(text.substr(start, end - start));
    // Advanced before the checks, since each continue below relies on it to reach the next line.
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      if (seenMainGroup && inMainGroup) break;  // keys of later groups (actions) do not count
      inMainGroup = line == "[Desktop Entry]";
      seenMainGroup = seenMainGroup || inMainGroup;
      continue;
    }
    if (!inMainGroup) continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const auto key = trimBlanks(line.substr(0, equals));
    const auto value = trimBlanks(line.substr(equals + 1));
    if (key == "Name") {
      name = unescapeValue(value);
    } else if (key.size() > 6 && key.substr(0, 5) == "Name[" && key.back() == ']') {
      // Name[de] has 8 characters, so the 2 from position 5 are the locale.
      const auto locale = key.substr(5, key.size() - 6);
      const auto rank =
          static_cast<std::size_t>(std::find(nameLocales.begin(), nameLocales.end(), locale) - nameLocales.begin());
      if (rank < localizedRank) {
        localizedRank = rank;
        localizedName = unescapeValue(value);
      }
    } else if (key == "NoDisplay")
      entry.noDisplay = value == "true";
    else if (key == "Hidden")
      entry.hidden = value == "true";
  }
  // A localized name alone is not enough: without a plain Name the entry is invalid.
  if (!name) return std::nullopt;
  entry.name = std::move(localizedName ? *localizedName : *name);
  return entry;
}

std::vector<std::string> nameLocales(const char* lcAll, const char* lcMessages, const char* lang) {
  const char* chosen = nullptr;
  for (const char* value : {lcAll, lcMessages, lang})
    if (value != nullptr && *value != '\0') {
      chosen = value;
      break;
    }
  if (chosen == nullptr) return {};
  const std::string_view locale = chosen;
  if (locale == "C" || locale == "POSIX" || locale.substr(0, 2) == "C.") return {};
  const auto at = locale.find('@');
  const std::string_view modifier = at == std::string_view::npos ? "" : locale.substr(at + 1);
  // npos is the largest value, so the minimum is whichever mark comes first, or the whole text
  // when there is neither: de_AT.UTF-8@euro gives de_AT.
  const std::string_view base = locale.substr(0, std::min(at, locale.find('.')));
  const auto underscore = base.find('_');
  const std::string_view language = base.substr(0, underscore);
  const std::string_view country = underscore == std::string_view::npos ? "" : base.substr(underscore + 1);
  if (language.empty()) return {};
  std::vector<std::string> locales;
  const auto add = [&](std::string_view country, std::string_view modifier) {
    std::string name(language);
    if (!country.empty()) name.append("_").append(country);
    if (!modifier.empty()) name.append("@").append(modifier);
    // A missing part makes several of the four calls below build the same name: plain de yields de
    // each time and is listed once.
    if (std::find(locales.begin(), locales.end(), name) == locales.end()) locales.push_back(std::move(name));
  };
  add(country, modifier);
  add(country, "");
  add("", modifier);
  add("", "");
  return locales;
}

std::vector<std::string> desktopApplicationFolders(const char* xdgDataHome, const char* xdgDataDirs, const char* home) {
  std::vector<std::string> folders;
  const auto add = [&folders](std::string_view dataFolder) {
    // Drops relative paths and also the empty pieces that a doubled or trailing colon leaves in
    // the list of data folders.
    if (dataFolder.empty() || dataFolder[0] != '/') return;
    while (dataFolder.size() > 1 && dataFolder.back() == '/') dataFolder.remove_suffix(1);
    folders.push_back(std::string(dataFolder) + "/applications");
  };
  if (xdgDataHome != nullptr && *xdgDataHome != '\0')
    add(xdgDataHome);
  else if (home != nullptr && *home != '\0')
    add(std::string(home) + "/.local/share");
  const std::string_view dirs =
      xdgDataDirs != nullptr && *xdgDataDirs != '\0' ? xdgDataDirs : "/usr/local/share:/usr/share";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    auto end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    add(dirs.substr(start, end - start));
    start = end + 1;
  }
  return folders;
}
