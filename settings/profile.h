#pragma once
// A private-profile (INI) file reader and writer: sections in square brackets, key=value
// lines, names matched without regard to letter case. Writes are atomic: the new text
// goes to a temporary file in the same folder, is flushed, and replaces the old file by
// rename, so an interrupted write leaves the old file whole. Writers hold a lock on the
// file's folder around their read, change and write, so the window and a server in one folder
// do not lose each other's writes. The functions keep no state.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvex {

// The largest file read: a settings file is a few hundred bytes, and a bound keeps a wrong
// file (a log, a disk image) from being read whole. A larger file cannot be read.
inline constexpr std::size_t kMaxProfileBytes = std::size_t{1} << 20;

// Why `file` cannot be read, e.g. "Permission denied", "Is a directory", "not a regular
// file" (a FIFO, a device), "larger than 1 MiB"; nothing when it can be read or does not
// exist. Never blocks.
std::optional<std::string> ProfileReadProblem(const std::filesystem::path& file);

// The value of `key` in `section`, or `defaultText` when the file, the section or the
// key is missing, and when the file cannot be read. A key with an empty value yields "". At
// most 255 characters.
std::string GetProfileString(const std::filesystem::path& file, std::string_view section,
                             std::string_view key, std::string_view defaultText);

// Sets `key` in `section` to `value`: replaces it in place, or appends it at the end of
// its section, creating the section and the file when missing. Every other byte of the
// file is kept. Returns false, leaving the old file byte for byte as it was, when the file
// cannot be read or written, when it has no write permission (even for the superuser), or
// when the new text would not give `value` back under `key` (a line break in either). A
// replaced file keeps its mode, and its owner where the user may set it.
bool WriteProfileString(const std::filesystem::path& file, std::string_view section,
                        std::string_view key, std::string_view value);

struct ProfileEntry {
    std::string key;
    std::string value;
};

// Sets every entry's key in `section` as WriteProfileString does, in order, with one
// replacement of the file: all of them or none. Where the folder takes no new file but the
// file may be written, the file is rewritten in place so that it reads as the old text or the
// new one after a kill at any point. Nothing on success, else why not, e.g. "Permission
// denied" (the file then as it was).
std::optional<std::string> WriteProfileStrings(const std::filesystem::path& file,
                                               std::string_view section,
                                               const std::vector<ProfileEntry>& entries);

}  // namespace kalvex
