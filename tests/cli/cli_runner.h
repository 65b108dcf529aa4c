#pragma once
// Runs the real kalvex-cli binary in a temporary working folder.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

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
    // Runs any shell command here (another program reading what kalvex-cli wrote).
    CliRun shell(const std::string& command) const;
    // Starts `kalvex-cli ARGS` here through `launcher` (a command such as `env` that runs the
    // program), waits until the shell condition `ready` holds here (a minute at most), then
    // runs the shell commands `stop` ($pid is the program's), by default SIGINT as Ctrl-C
    // sends it, and waits for the program to end.
    CliRun interrupted(const std::string& args, const std::string& ready,
                       const std::string& stop = "kill -INT $pid",
                       const std::string& launcher = "env --default-signal=INT") const;

private:
    std::filesystem::path path_;
};

std::string ReadText(const std::filesystem::path& file);
// The first `bytes` bytes of a file (fewer when it is shorter).
std::string ReadHead(const std::filesystem::path& file, std::size_t bytes);
std::vector<std::string> Split(const std::string& text, char sep);

// The last row of kalvex-cli's CSV as column name -> text (a failure when there is none).
std::map<std::string, std::string> LastRow(const std::string& csv);

// A read-out text ("4.700 mH", "1.0002 Kom") in base units; NaN and a failure without a unit.
double ReadoutValue(const std::string& text);
void WriteText(const std::filesystem::path& file, const std::string& text);

}  // namespace kalvex::test
