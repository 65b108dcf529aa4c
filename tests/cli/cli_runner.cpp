/*
 * Runs kalvex-cli and other shell commands through std::system inside a temporary folder that
 * mkdtemp makes and the WorkFolder removes, then reads back what they printed. Each run sends
 * standard output and error to .stdout and .stderr in that folder, and Run reads both once the
 * command ends, so each run's files replace the last one's. interrupted starts the program in the
 * background and polls a ready condition before it runs the stop commands.
 */
#include "cli_runner.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kalvex::test {

WorkFolder::WorkFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kalvex-cli-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so the template has to sit in a writable
    // buffer.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

WorkFolder::~WorkFolder() {
    // Errors are dropped here because a destructor must not throw.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

namespace {

CliRun Run(const std::filesystem::path& folder, const std::string& command) {
    const int raw = std::system(("cd '" + folder.string() + "' && " + command).c_str());
    CliRun run;
    // When the shell itself was ended by a signal, the status follows the shells' 128-plus-signal
    // rule: SIGKILL (9) gives 137.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    run.out = ReadText(folder / ".stdout");
    run.err = ReadText(folder / ".stderr");
    return run;
}

}  // namespace

CliRun WorkFolder::cli(const std::string& args, const std::string& env) const {
    // The env assignments come first, so they apply to the program alone.
    return Run(path_, env + " '" KALVEX_CLI "' " + args + " >.stdout 2>.stderr </dev/null");
}

CliRun WorkFolder::shell(const std::string& command) const {
    // The braces group the whole command list, so one redirection catches the output of every
    // part.
    return Run(path_, "{ " + command + "; } >.stdout 2>.stderr </dev/null");
}

CliRun WorkFolder::interrupted(const std::string& args, const std::string& ready,
                               const std::string& stop, const std::string& launcher) const {
    // The shell starts its background job with SIGINT ignored, which the program keeps (as it
    // keeps nohup's SIGHUP); the default launcher gives the program a terminal's Ctrl-C.
    return Run(path_, "{ " + launcher + " '" KALVEX_CLI "' " + args +
                          " >.stdout 2>.stderr </dev/null & pid=$!; n=0;"
                          " until " +
                          ready + " || [ $n -ge 600 ]; do sleep 0.1; n=$((n+1)); done; " + stop +
                          "; wait $pid; }");
}

std::string ReadText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string ReadHead(const std::filesystem::path& file, std::size_t bytes) {
    std::ifstream in(file, std::ios::binary);
    std::string head(bytes, '\0');
    in.read(head.data(), static_cast<std::streamsize>(bytes));
    // A shorter file leaves fewer bytes, and the string is cut to what was read.
    head.resize(static_cast<std::size_t>(in.gcount()));
    return head;
}

std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    // getline yields no empty part after a trailing separator: "a\nb\n" gives two parts.
    for (std::string part; std::getline(in, part, sep);) parts.push_back(part);
    return parts;
}

// The read-outs never hold a comma, so a plain split reads the rows.
std::map<std::string, std::string> LastRow(const std::string& csv) {
    const auto lines = Split(csv, '\n');
    std::map<std::string, std::string> row;
    if (lines.size() < 2) {
        ADD_FAILURE() << "no rows in \"" << csv << "\"";
        return row;
    }
    const auto names = Split(lines.front(), ',');
    auto cells = Split(lines.back(), ',');
    // Missing cells become empty strings, so every column name is in the map.
    cells.resize(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) row[names[i]] = cells[i];
    return row;
}

double ReadoutValue(const std::string& text) {
    static const std::map<std::string, double> kUnits = {
        {"om", 1},    {"Kom", 1e3}, {"Mom", 1e6}, {"Gom", 1e9}, {"H", 1},
        {"mH", 1e-3}, {"uH", 1e-6}, {"nH", 1e-9}, {"uF", 1e-6}, {"pF", 1e-12}};
    std::istringstream in(text);
    double number = 0;
    std::string unit;
    in >> number >> unit;
    const auto it = kUnits.find(unit);
    if (it == kUnits.end()) {
        ADD_FAILURE() << "no unit in \"" << text << "\"";
        return NAN;
    }
    return number * it->second;
}

void WriteText(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

}  // namespace kalvex::test
