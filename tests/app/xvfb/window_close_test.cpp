// kalvex through its binary on a virtual X display (Xvfb) with a real window manager
// (openbox): the window manager's close (wmctrl asks openbox, which sends the window
// WM_DELETE_WINDOW as the title bar's close button does), the terminal's Ctrl-C (SIGINT to
// the process group) and SIGTERM each end the program with status 0 within 3 s. Skips when
// Xvfb, openbox, wmctrl or xprop is missing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The bound the program must keep, and how long the test waits at most before it calls a
// program hung and kills it.
constexpr auto kCloseBound = 3s;
constexpr auto kWatchdog = 30s;
constexpr const char* kTitle = "Kalvex 2.16";

std::string ReadText(const std::filesystem::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
}

bool OnPath(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Starts `argv` with `env` in `folder` (the current one when empty), output to `log`, in a
// process group of its own when `ownGroup`; -1 when fork fails.
pid_t Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& folder, const std::string& log, bool ownGroup, int keepOpen = -1) {
    std::vector<char*> args, vars;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const auto& v : env) vars.push_back(const_cast<char*>(v.c_str()));
    args.push_back(nullptr);
    vars.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (ownGroup) setpgid(0, 0);
        if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(126);
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        for (int fd = 3; fd < 256; ++fd) {
            if (fd != keepOpen) close(fd);
        }
        execvpe(args[0], args.data(), vars.data());
        _exit(127);
    }
    if (pid > 0 && ownGroup) setpgid(pid, pid);  // either side may win the race; both agree
    return pid;
}

// The environment of this process without what picks a display, with `extra` (NAME=VALUE)
// in place of what it had under those names.
std::vector<std::string> Environment(const std::vector<std::string>& extra) {
    std::vector<std::string> dropped = {
        "DISPLAY=", "QT_QPA_PLATFORM=", "WAYLAND_DISPLAY=", "XDG_RUNTIME_DIR="};
    for (const auto& var : extra) dropped.push_back(var.substr(0, var.find('=') + 1));
    std::vector<std::string> env;
    for (char** v = environ; *v != nullptr; ++v) {
        const std::string var = *v;
        bool keep = true;
        for (const auto& name : dropped) keep = keep && !var.starts_with(name);
        if (keep) env.push_back(var);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Waits for `pid` to end, at most `limit`; its raw wait status, or nothing when it still runs.
std::optional<int> WaitEnd(pid_t pid, Clock::duration limit) {
    const auto end = Clock::now() + limit;
    do {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(5ms);
    } while (Clock::now() < end);
    return std::nullopt;
}

void Stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (!WaitEnd(pid, 5s)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// Polls `condition` until it holds or the watchdog runs out.
bool Eventually(const std::function<bool()>& condition) {
    const auto end = Clock::now() + kWatchdog;
    while (Clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

struct Window {
    std::string id;
    std::string title;
};

// A fresh Xvfb display with openbox on it, both stopped with the object.
class Desktop {
public:
    explicit Desktop(const std::filesystem::path& folder) : folder_(folder) {
        // Display numbers from a random place far from the usual :0 and :99, so that other
        // X servers on the machine (another checkout's tests) are not met; Xvfb refuses a
        // number in use, and then the next try takes another.
        std::random_device random;
        for (int attempt = 0; attempt < 10 && display_.empty(); ++attempt) {
            startXvfb(200 + static_cast<int>(random() % 3000));
        }
        if (display_.empty()) return;
        openbox_ = Start({"openbox", "--sm-disable"}, Environment({"DISPLAY=" + display_}), "",
                         (folder_ / "openbox.log").string(), false);
        // wmctrl -m answers once a window manager that speaks the desktop conventions runs.
        managed_ = Eventually([this] {
                       return std::system(x("wmctrl -m >/dev/null").c_str()) == 0 ||
                              waitpid(openbox_, nullptr, WNOHANG) != 0;
                   }) &&
                   waitpid(openbox_, nullptr, WNOHANG) == 0;
    }
    ~Desktop() {
        Stop(openbox_);
        Stop(xvfb_);
    }
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    bool ready() const { return managed_; }
    const std::string& display() const { return display_; }

    // The standard output of an X client run on this display.
    std::string output(const std::string& command) const {
        std::string text;
        if (FILE* pipe = popen(x(command).c_str(), "r")) {
            char buffer[512];
            while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
            pclose(pipe);
        }
        return text;
    }

    // The managed windows of process `pid`, as the window manager lists them.
    std::vector<Window> windows(pid_t pid) const {
        std::vector<Window> list;
        std::istringstream lines(output("wmctrl -l -p"));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string id, desktop, owner, host, title;
            fields >> id >> desktop >> owner >> host;
            std::getline(fields >> std::ws, title);
            if (owner == std::to_string(pid)) list.push_back({id, title});
        }
        return list;
    }

    bool has(const std::string& id, const std::string& property, const std::string& value) const {
        return output("xprop -id " + id + " " + property).find(value) != std::string::npos;
    }

    // Asks the window manager to close the window, as its close button does.
    void close(const std::string& id) const {
        EXPECT_EQ(std::system(x("wmctrl -i -c " + id).c_str()), 0);
    }

private:
    // Starts Xvfb on display `number`; display_ is set once it accepts clients.
    void startXvfb(int number) {
        int fds[2];
        if (pipe(fds) != 0) return;
        // With -displayfd, Xvfb writes the display's number there once it is ready. Without
        // -noreset it would reset whenever its last client leaves, and a client connecting
        // then (openbox, while wmctrl polls) would be refused.
        xvfb_ = Start({"Xvfb", ":" + std::to_string(number), "-displayfd", std::to_string(fds[1]),
                       "-noreset", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                      Environment({}), "", (folder_ / "xvfb.log").string(), false, fds[1]);
        ::close(fds[1]);
        std::string written;
        pollfd ready{fds[0], POLLIN, 0};
        char c = 0;
        while (poll(&ready, 1, 20000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') written += c;
        ::close(fds[0]);
        if (written == std::to_string(number)) {
            display_ = ":" + written;
        } else {
            Stop(xvfb_);
            xvfb_ = -1;
        }
    }

    std::string x(const std::string& command) const {
        return "DISPLAY=" + display_ + " " + command + " 2>/dev/null";
    }

    std::filesystem::path folder_;
    pid_t xvfb_ = -1;
    pid_t openbox_ = -1;
    std::string display_;
    bool managed_ = false;
};

enum class Close { WindowManager, CtrlC, Terminate };

struct CloseCase {
    const char* name;
    std::vector<std::string> args;  // after the program's name
    Close how;
};

class WindowCloseTest : public ::testing::TestWithParam<CloseCase> {
protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "openbox", "wmctrl", "xprop"}) {
            if (!OnPath(tool)) {
                GTEST_SKIP() << tool << " is not installed";
            }
        }
        std::string folder = (std::filesystem::temp_directory_path() / "kalvex-x-XXXXXX").string();
        ASSERT_NE(mkdtemp(folder.data()), nullptr);
        folder_ = folder;
        desktop_.emplace(folder_);
        ASSERT_TRUE(desktop_->ready()) << "no window manager on display \"" << desktop_->display()
                                       << "\"\nXvfb: " << ReadText(folder_ / "xvfb.log")
                                       << "\nopenbox: " << ReadText(folder_ / "openbox.log");
    }
    void TearDown() override {
        if (kalvex_ > 0) {
            kill(-kalvex_, SIGKILL);
            waitpid(kalvex_, nullptr, 0);
        }
        desktop_.reset();
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }

    // Starts kalvex in the test's folder (its settings file goes there), without a sound
    // server to reach: no PulseAudio, no JACK server, none started on demand.
    void start(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
        std::vector<std::string> argv = {KALVEX_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        env.insert(env.end(),
                   {"DISPLAY=" + desktop_->display(), "XDG_RUNTIME_DIR=" + folder_.string(),
                    "PULSE_SERVER=unix:" + (folder_ / "no-server").string(),
                    "JACK_DEFAULT_SERVER=kalvex-no-server", "JACK_NO_START_SERVER=1"});
        kalvex_ = Start(argv, Environment(env), folder_.string(), (folder_ / "kalvex.log").string(),
                        true);
        ASSERT_GT(kalvex_, 0);
    }

    // The window of kalvex whose title starts with `title`, once the window manager has it.
    std::string window(const std::string& title) {
        std::string id;
        Eventually([&] {
            for (const auto& w : desktop_->windows(kalvex_)) {
                if (w.title.starts_with(title)) id = w.id;
            }
            return !id.empty();
        });
        return id;
    }

    // Closes the program as the case says and checks that it ended within the bound, with
    // status 0; the time goes to the test's output.
    void closeAndExpectEnd(Close how, const std::string& instrument) {
        const auto begin = Clock::now();
        switch (how) {
            case Close::WindowManager:
                desktop_->close(instrument);
                break;
            case Close::CtrlC:  // the terminal signals its whole foreground process group
                kill(-kalvex_, SIGINT);
                break;
            case Close::Terminate:
                kill(kalvex_, SIGTERM);
                break;
        }
        const std::optional<int> status = WaitEnd(kalvex_, kWatchdog);
        const auto took = std::chrono::duration<double>(Clock::now() - begin).count();
        ASSERT_TRUE(status.has_value()) << "still running after " << took << " s";
        kalvex_ = -1;
        std::cout << "closed in " << took * 1000 << " ms\n";
        RecordProperty("close_ms", static_cast<int>(took * 1000));
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << (WIFEXITED(*status) ? "exit status " : "ended by signal ")
            << (WIFEXITED(*status) ? WEXITSTATUS(*status) : WTERMSIG(*status));
        EXPECT_LT(took, std::chrono::duration<double>(kCloseBound).count());
    }

    std::filesystem::path folder_;
    std::optional<Desktop> desktop_;
    pid_t kalvex_ = -1;
};

// On the virtual bench: the instrument's window and the "Virtual bench" window. The bench
// window's own close only minimises it; the instrument's close ends both.
class VirtualBenchCloseTest : public WindowCloseTest {};

TEST_P(VirtualBenchCloseTest, EndsTheProgramAndBothWindows) {
    start(GetParam().args);
    const std::string instrument = window(kTitle);
    const std::string bench = window("Virtual bench");
    ASSERT_FALSE(instrument.empty());
    ASSERT_FALSE(bench.empty());
    if (GetParam().how == Close::WindowManager) {
        desktop_->close(bench);
        EXPECT_TRUE(Eventually([&] { return desktop_->has(bench, "_NET_WM_STATE", "HIDDEN"); }))
            << "the bench window did not minimise";
        EXPECT_EQ(waitpid(kalvex_, nullptr, WNOHANG), 0) << "the bench window ended the program";
    }
    closeAndExpectEnd(GetParam().how, instrument);
}

INSTANTIATE_TEST_SUITE_P(
    Close, VirtualBenchCloseTest,
    ::testing::Values(CloseCase{"WindowManager", {"--virtual", "R=1k"}, Close::WindowManager},
                      CloseCase{"CtrlC", {"--virtual", "R=1k"}, Close::CtrlC},
                      CloseCase{"Terminate", {"--virtual", "R=1k"}, Close::Terminate}),
    [](const auto& info) { return std::string(info.param.name); });

// On the sound card when there is none: the start-up's message box waits for OK before the
// window shows. A signal dismisses it and ends the program; the window manager closes the
// box, then the window, which ends the program.
class NoDeviceCloseTest : public WindowCloseTest {};

TEST_P(NoDeviceCloseTest, EndsTheProgramFromTheStartupMessage) {
    // In a build with AddressSanitizer: the sound library's plugins that the search for a
    // device loads and unloads again leave a small leak that no suppression can name (its
    // module is gone at exit). Leaks are the unit tests' concern; this test's is the close.
    const char* asan = std::getenv("ASAN_OPTIONS");
    start(GetParam().args,
          {std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0"});
    const std::string box = window(kTitle);
    ASSERT_FALSE(box.empty());
    if (!desktop_->has(box, "_NET_WM_WINDOW_TYPE", "DIALOG")) {
        GTEST_SKIP() << "a sound device opened; this case needs a machine without one";
    }
    std::string instrument = box;
    if (GetParam().how == Close::WindowManager) {
        desktop_->close(box);
        ASSERT_TRUE(Eventually([&] {
            const auto windows = desktop_->windows(kalvex_);
            if (windows.size() != 1 || windows[0].id == box) return false;
            instrument = windows[0].id;
            return true;
        })) << "no instrument window after the message box";
    }
    closeAndExpectEnd(GetParam().how, instrument);
}

INSTANTIATE_TEST_SUITE_P(Close, NoDeviceCloseTest,
                         ::testing::Values(CloseCase{"WindowManager", {}, Close::WindowManager},
                                           CloseCase{"CtrlC", {}, Close::CtrlC},
                                           CloseCase{"Terminate", {}, Close::Terminate}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
