// kalvex-cli on the sound card through a JACK server, with kalvex-jack-probe playing the
// probe circuit between kalvex's output and inputs.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli_runner.h"

extern char** environ;

namespace kalvex::test {
namespace {

// The probe as a child process; the component changes through its standard input.
class Probe {
public:
    explicit Probe(const std::string& component) {
        int toChild[2];
        int fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
        for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) {
            posix_spawn_file_actions_addclose(&actions, fd);
        }
        std::string program = KALVEX_JACK_PROBE;
        std::string text = component;
        char* argv[] = {program.data(), text.data(), nullptr};
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(toChild[0]);
        close(fromChild[1]);
        to_ = fdopen(toChild[1], "w");
        from_ = fdopen(fromChild[0], "r");
    }
    ~Probe() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (to_ != nullptr) std::fclose(to_);
        if (from_ != nullptr) std::fclose(from_);
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    // Moves the probes to `component`; true once the probe plays it.
    bool move(const std::string& component) {
        if (pid_ <= 0 || to_ == nullptr || from_ == nullptr) return false;
        std::fprintf(to_, "%s\n", component.c_str());
        std::fflush(to_);
        char line[512];
        while (std::fgets(line, sizeof line, from_) != nullptr) {
            const std::string answer(line);
            if (answer == "ok " + component + "\n") return true;
            if (answer.rfind("error", 0) == 0) return false;
        }
        return false;  // the probe ended
    }

private:
    pid_t pid_ = -1;
    std::FILE* to_ = nullptr;
    std::FILE* from_ = nullptr;
};

struct Reading {
    const char* component;
    const char* mode;
    double value;  // base units
};

// Two blocks dropped: the first may still hold the links PortAudio makes at stream start,
// which the probe replaces within a few milliseconds.
const std::string kLive = " --device jack --settle 2";

TEST(JackEndToEnd, CalibratedLiveReadsComponentsWithinHalfAPercent) {
    if (std::string(KALVEX_JACK_PROBE).empty()) GTEST_SKIP() << "no kalvex-jack-probe";
    if (std::system("[ \"$(jack_wait -c 2>/dev/null)\" = running ]") != 0) {
        GTEST_SKIP() << "no JACK server (JACK_DEFAULT_SERVER)";
    }
    WorkFolder folder;
    Probe probe("open");
    for (const auto& [component, kind] :
         {std::pair{"short", "short"}, std::pair{"open", "open"}, std::pair{"R=100", "ref"}}) {
        ASSERT_TRUE(probe.move(component)) << component;
        const CliRun cal = folder.cli(std::string("calibrate ") + kind + kLive);
        ASSERT_EQ(cal.status, 0) << kind << ": " << cal.err;
    }
    for (const Reading& r : {Reading{"R=1k", "R", 1000}, Reading{"C=4.7u,ESR=0.3", "C", 4.7e-6},
                             Reading{"L=4.7m,R=1.2", "L", 4.7e-3}}) {
        ASSERT_TRUE(probe.move(r.component)) << r.component;
        // Two rows: the inductance formatter starts in henries and shows millihenries from
        // its second reading on.
        const CliRun run =
            folder.cli(std::string("measure --csv --blocks 2 --mode ") + r.mode + kLive);
        ASSERT_EQ(run.status, 0) << r.component << ": " << run.err;
        const auto row = LastRow(run.out);
        EXPECT_EQ(row.at("error"), "") << r.component;
        EXPECT_NEAR(ReadoutValue(row.at("panel1")), r.value, r.value * 5e-3)
            << r.component << ": " << row.at("panel1");
        // The mode's bench-meter function (RX, CSRS, LSRS) of two blocks' mean impedance.
        const CliRun averaged = folder.cli(
            std::string("measure --csv --blocks 2 --average 2 --mode ") + r.mode + kLive);
        ASSERT_EQ(averaged.status, 0) << r.component << ": " << averaged.err;
        const auto mean = LastRow(averaged.out);
        EXPECT_EQ(mean.at("block"), "1") << averaged.out;
        EXPECT_NEAR(std::strtod(mean.at("a").c_str(), nullptr), r.value, r.value * 5e-3)
            << r.component << ": " << averaged.out;
        EXPECT_GT(std::strtod(mean.at("a_uncertainty").c_str(), nullptr), 0) << averaged.out;
    }
}

}  // namespace
}  // namespace kalvex::test
