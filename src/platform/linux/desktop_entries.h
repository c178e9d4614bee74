#pragma once
// The desktop entries that name applications and class them: where they are, and what one
// says.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a desktop entry says about the application.
struct DesktopEntry {
  std::string name;
  bool noDisplay = false;
  bool hidden = false;
  friend bool operator==(const DesktopEntry&, const DesktopEntry&) = default;
};

// The "Desktop Entry" group of a desktop entry file; absent when the file has no such group
// or no Name (it is then not a valid entry). The name is the Name[locale] of the first of
// nameLocales that the entry has, else the plain Name.
std::optional<DesktopEntry> parseDesktopEntry(std::string_view text, const std::vector<std::string>& nameLocales = {});

// The locales whose localized keys a desktop entry is read with, best first: the messages
// locale (LC_ALL, else LC_MESSAGES, else LANG, the first that is set and not empty) of the form
// lang_COUNTRY.ENCODING@MODIFIER gives lang_COUNTRY@MODIFIER, lang_COUNTRY, lang@MODIFIER,
// lang (those of its parts it has), the encoding never counting; C and POSIX give none.
std::vector<std::string> nameLocales(const char* lcAll, const char* lcMessages, const char* lang);

// The folders of desktop entries in precedence order: <data home>/applications, then
// <dir>/applications for each of the data folders. Unset or empty variables take their
// defaults ($HOME/.local/share; /usr/local/share:/usr/share); relative paths are ignored.
std::vector<std::string> desktopApplicationFolders(const char* xdgDataHome, const char* xdgDataDirs, const char* home);

// The desktop entry whose file id is appId: <folder>/<appId>.desktop, or one folder down,
// where the id's "-" stands for the "/" (kde4/foo.desktop has the id kde4-foo). The first
// folder that has the file decides, even when its entry is hidden.
std::optional<DesktopEntry> findDesktopEntry(const std::vector<std::string>& folders,
                                             const std::vector<std::string>& locales, const std::string& appId);
