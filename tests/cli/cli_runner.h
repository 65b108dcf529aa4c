#pragma once
// Runs the real kalvex-cli binary in a temporary working folder.

#include <filesystem>
#include <string>

namespace kalvex::test {

struct CliRun {
    int status = -1;
    std::string out;
    std::string err;
};

// A fresh folder, removed with the object.
class WorkFolder {
public:
    WorkFolder();
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    // Runs `kalvex-cli ARGS` (shell words) here, with `env` (shell assignments) in front.
    CliRun cli(const std::string& args, const std::string& env = "") const;

private:
    std::filesystem::path path_;
};

std::string ReadText(const std::filesystem::path& file);
void WriteText(const std::filesystem::path& file, const std::string& text);

}  // namespace kalvex::test
