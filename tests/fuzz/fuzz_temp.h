#pragma once
// A private folder for the files a harness writes, on a RAM disk when there is one, so
// that a write and its flush cost microseconds. Made once per process and left for the
// system's temporary-file cleanup (a fuzzer ends by exiting, never by returning).

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kalvex::fuzz {

inline const std::filesystem::path& TempFolder() {
    static const std::filesystem::path folder = [] {
        std::error_code ec;
        std::filesystem::path base = "/dev/shm";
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
