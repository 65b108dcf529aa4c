#pragma once
// A private folder for the files a harness writes: in $TMPDIR when set (tools/fuzz.sh sets
// it to a folder of its own, which it removes afterwards), else on the RAM disk when there
// is one, so that a write and its flush cost microseconds. Made once per process.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kalvex::fuzz {

inline const std::filesystem::path& TempFolder() {
    static const std::filesystem::path folder = [] {
        std::error_code ec;
        const char* tmpdir = std::getenv("TMPDIR");
        std::filesystem::path base = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/dev/shm";
        if (!std::filesystem::is_directory(base, ec)) {
            base = std::filesystem::temp_directory_path();
        }
        std::string pattern = (base / "kalvex-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return std::filesystem::path(pattern);
    }();
    return folder;
}

}  // namespace kalvex::fuzz
