#include "cli_runner.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kalvex::test {

WorkFolder::WorkFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kalvex-cli-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

WorkFolder::~WorkFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

CliRun WorkFolder::cli(const std::string& args, const std::string& env) const {
    const std::string command = "cd '" + path_.string() + "' && " + env + " '" KALVEX_CLI "' " +
                                args + " >.stdout 2>.stderr </dev/null";
    const int raw = std::system(command.c_str());
    CliRun run;
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    run.out = ReadText(path_ / ".stdout");
    run.err = ReadText(path_ / ".stderr");
    return run;
}

std::string ReadText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteText(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

}  // namespace kalvex::test
