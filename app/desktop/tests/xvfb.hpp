#pragma once
// An Xvfb of our own on a free display number, for tests and benchmarks that
// need an X display (the clipboard tools, OpenGL under Mesa): started by the
// constructor, stopped by the destructor. It does not set DISPLAY.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace corvalune::testing {

// Texts joined by appending (g++ 12 warns falsely on "literal" + string).
inline std::string joined(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (const auto p : parts) out.append(p);
    return out;
}

class Xvfb {
public:
    // Tries display numbers from `first` in steps of `step` below 1000; the
    // screen is "WxHxD".
    Xvfb(const std::string& screen, int first, int step) {
        for (int n = first; n < 1000 && pid_ == 0; n += step) {
            if (std::filesystem::exists(joined({"/tmp/.X", std::to_string(n), "-lock"}))) continue;
            start(n, screen);
        }
    }
    ~Xvfb() {
        if (pid_ == 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool running() const { return pid_ != 0; }
    // The display's name, ":N".
    const std::string& display() const { return display_; }

private:
    void start(int n, const std::string& screen) {
        const std::string name = joined({":", std::to_string(n)});
        std::vector<std::string> args = {"Xvfb", name, "-nolisten", "tcp", "-screen", "0", screen};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int rc = ::posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return;
        const std::filesystem::path socket = joined({"/tmp/.X11-unix/X", std::to_string(n)});
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) return;  // it gave up: the number is taken
            if (std::filesystem::exists(socket)) {
                pid_ = pid;
                display_ = name;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }

    pid_t pid_ = 0;
    std::string display_;
};

}  // namespace corvalune::testing
