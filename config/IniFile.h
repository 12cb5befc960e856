// Our own INI profile file code, keeping what users notice of the Windows profile calls:
// section and key names match without regard to letter case, values are trimmed of blanks
// and of one pair of surrounding double quotes, a value read is at most 254 characters, and
// writing a key leaves every other byte of the file as it was (other sections, comments,
// order, line ends). A new key goes at the end of its section, a new section at the end of
// the file; files we create end their lines in CR LF. Lines ending in a bare LF are read too.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vp {

inline constexpr std::size_t MaxIniValueLength = 254; // the 255-character buffer of the profile call, less its NUL

using IniEntries = std::vector<std::pair<std::string, std::string>>;

// The value of `key` in `section` of the INI text, trimmed and cut to 254 characters;
// nullopt when the section or the key is absent. The first matching entry wins.
std::optional<std::string> IniValueIn(std::string_view content, std::string_view section, std::string_view key);

// The INI text with every (key, value) of `entries` written into `section`, in order.
// nullopt when a name or value cannot be stored (a line break, "=" in a key, "]" in a section).
std::optional<std::string> WithIniValues(std::string_view content, std::string_view section, const IniEntries& entries);

// The value of `key` in `section` of `file`, or nullopt when the file, section or key is absent.
std::optional<std::string> FindIniValue(std::string_view section, std::string_view key, const std::string& file);

// As FindIniValue, with an empty text for anything absent.
std::string ReadIniValue(std::string_view section, std::string_view key, const std::string& file);

// Writes one entry, creating the file, the section or the key as needed; non-zero on success.
int WriteIniValue(std::string_view section, std::string_view key, std::string_view value, const std::string& file);

// Writes several entries of one section and replaces the file atomically ("<file>.tmp",
// flushed, renamed), readable and writable by its owner only (0600). False when the
// file cannot be read or written; the old file is then untouched.
bool WriteIniValues(std::string_view section, const IniEntries& entries, const std::string& file);

} // namespace vp
