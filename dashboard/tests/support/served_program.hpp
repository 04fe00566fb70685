#pragma once
// A program served as a child process for the process-level tests: its output goes to a log
// file, extra environment settings are applied in the child, and it is killed when the object ends.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace dash_test {

class ServedProgram {
public:
    ServedProgram(std::vector<std::string> argv, std::filesystem::path log,
                  std::map<std::string, std::string> env = {})
        : log_(std::move(log)) {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (!std::freopen(log_.c_str(), "a", stderr) || !std::freopen(log_.c_str(), "a", stdout)) _exit(126);
            for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            _exit(127);
        }
    }
    ~ServedProgram() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ServedProgram(const ServedProgram&) = delete;
    ServedProgram& operator=(const ServedProgram&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    std::string log() const {
        std::ifstream in(log_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    pid_t pid_ = -1;
    std::filesystem::path log_;
};

}  // namespace dash_test
