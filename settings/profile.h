#pragma once
// A private-profile (INI) file reader and writer: sections in square brackets, key=value
// lines, names matched without regard to letter case. Writes are atomic: the new text
// goes to a temporary file in the same folder, is flushed, and replaces the old file by
// rename, so an interrupted write leaves the old file whole. The functions keep no state;
// two writers of one file at once are not serialised (the program writes from the window
// thread only).

#include <filesystem>
#include <string>
#include <string_view>

namespace kalvex {

// The value of `key` in `section`, or `defaultText` when the file, the section or the
// key is missing. A key with an empty value yields "". At most 255 characters.
std::string GetProfileString(const std::filesystem::path& file, std::string_view section,
                             std::string_view key, std::string_view defaultText);

// Sets `key` in `section` to `value`: replaces it in place, or appends it at the end of
// its section, creating the section and the file when missing. Every other byte of the
// file is kept. Returns false when the file could not be written (the old file is then
// left as it was).
bool WriteProfileString(const std::filesystem::path& file, std::string_view section,
                        std::string_view key, std::string_view value);

}  // namespace kalvex
