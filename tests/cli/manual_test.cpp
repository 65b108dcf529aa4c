// The manual page kalvex-cli(1) against the program's own --help: every command has its section
// there, naming every option the command takes, and every option has its entry under OPTIONS.
// A command or option added without its page fails here.

// GCC 12 at -O2 with the sanitizers warns that std::regex's own std::function members may be
// used uninitialized, inside the library's headers (a known false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_runner.h"

namespace kalvex::test {
namespace {

// Names found by `pattern` (its first group) in `text`, in order.
std::vector<std::string> Matches(const std::string& text, const std::regex& pattern) {
    std::vector<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
        found.push_back((*it)[1]);
    }
    return found;
}

std::string ManualSource() {
    std::ifstream in(KALVEX_MANUAL);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// From the line `.SS <command>...` up to the next section or subsection heading.
std::string CommandSection(const std::string& manual, const std::string& command) {
    const std::regex heading("\n\\.SS \"?" + command + "[ \"\n]");
    std::smatch m;
    if (!std::regex_search(manual, m, heading)) return {};
    const std::size_t begin = static_cast<std::size_t>(m.position(0)) + 1;
    const std::size_t end = manual.find("\n.S", begin + 1);
    return manual.substr(begin, end - begin);
}

TEST(Manual, DescribesEveryCommandAndOption) {
    const std::string manual = ManualSource();
    ASSERT_FALSE(manual.empty()) << KALVEX_MANUAL;
    const std::size_t optionsBegin = manual.find("\n.SH OPTIONS");
    ASSERT_NE(optionsBegin, std::string::npos);
    const std::string options =
        manual.substr(optionsBegin, manual.find("\n.SH ", optionsBegin + 1) - optionsBegin);
    WorkFolder folder;
    const CliRun help = folder.cli("--help");
    ASSERT_EQ(help.status, 0) << help.err;
    const std::string commandList = help.out.substr(help.out.find("Subcommands:"));
    const std::vector<std::string> commands =
        Matches(commandList, std::regex("\n  ([a-z]+) ", std::regex::extended));
    ASSERT_GE(commands.size(), 7u) << help.out;
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        const std::string section = CommandSection(manual, command);
        EXPECT_FALSE(section.empty()) << "no .SS " << command;
        EXPECT_NE(manual.find("\n.SY kalvex-cli\n.B " + command + "\n"), std::string::npos)
            << "no synopsis";
        const CliRun commandHelp = folder.cli(command + " --help");
        ASSERT_EQ(commandHelp.status, 0) << commandHelp.err;
        for (const std::string& option :
             Matches(commandHelp.out, std::regex("\n  --([a-z-]+)", std::regex::extended))) {
            if (option == "help") continue;
            // Hyphens are "\-" in roff, inside an option's name too ("--per-octave").
            std::string roffName;
            for (char c : option) roffName += c == '-' ? std::string("\\-") : std::string(1, c);
            const std::string roff = "\\-\\-" + roffName;
            EXPECT_NE(section.find(roff), std::string::npos) << "the section lacks --" << option;
            EXPECT_TRUE(std::regex_search(
                options,
                std::regex("\n\\.TP\n\\.B[IR]? \\\\-\\\\-" +
                           std::regex_replace(option, std::regex("-"), "\\\\-") + "[ \n]")))
                << "OPTIONS lacks --" << option;
        }
    }
}

}  // namespace
}  // namespace kalvex::test
