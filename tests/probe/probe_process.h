#pragma once
// A probe client (kalvex-jack-probe, kalvex-jack-sweep-probe, kalvex-pulse-sweep-probe) as a
// child process between kalvex's output and inputs on the sound server; the circuit changes
// through its standard input.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace kalvex::test {

// The probe `program` playing `component`, with `env` ("NAME=value") added to our environment.
class Probe {
public:
    Probe(const std::string& component, std::string program,
          const std::vector<std::string>& env = {}) {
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
        std::string text = component;
        char* argv[] = {program.data(), text.data(), nullptr};
        std::vector<std::string> own = env;
        std::vector<char*> envp;
        envp.reserve(own.size());
        for (std::string& e : own) envp.push_back(e.data());
        for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0)
            pid_ = -1;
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

    pid_t pid() const { return pid_; }

    // The sweep probe's count of gaps so far (the server's xruns, its own late frames); -1
    // when it does not answer.
    long long gaps() {
        if (pid_ <= 0 || to_ == nullptr || from_ == nullptr) return -1;
        std::fprintf(to_, "gaps\n");
        std::fflush(to_);
        char line[512];
        while (std::fgets(line, sizeof line, from_) != nullptr) {
            if (std::strncmp(line, "gaps ", 5) == 0) return std::atoll(line + 5);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    std::FILE* to_ = nullptr;
    std::FILE* from_ = nullptr;
};

}  // namespace kalvex::test
