#pragma once
// An Xvfb of the test's own on a free display number, stopped at the end,
// for tests that need an X display (the clipboard tools, OpenGL under Mesa).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace corvalune::testing {

inline bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::filesystem::path candidate = std::filesystem::path(std::string(rest.substr(0, colon))) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

// Texts joined by appending (g++ 12 warns falsely on "literal" + string).
inline std::string joined(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (const auto p : parts) out.append(p);
    return out;
}

// An Xvfb of our own on a free display number, stopped at the end.
class VirtualDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        if (!on_path("Xvfb") || !on_path("xclip")) GTEST_SKIP() << "Xvfb and xclip are needed (setup.sh installs them)";
        for (int n = 100 + ::getpid() % 400; n < 1000 && pid_ == 0; n += 7) {
            if (std::filesystem::exists(joined({"/tmp/.X", std::to_string(n), "-lock"}))) continue;
            start(n);
        }
        ASSERT_NE(pid_, 0) << "no virtual display could be started";
        saved_ = std::getenv("DISPLAY") ? std::optional<std::string>(std::getenv("DISPLAY")) : std::nullopt;
        ::setenv("DISPLAY", display_.c_str(), 1);
    }

    void TearDown() override {
        if (pid_ != 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (saved_) {
            ::setenv("DISPLAY", saved_->c_str(), 1);
        } else {
            ::unsetenv("DISPLAY");
        }
    }

    void start(int n) {
        const std::string name = joined({":", std::to_string(n)});
        std::vector<std::string> args = {"Xvfb", name, "-nolisten", "tcp", "-screen", "0", screen()};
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

    // The screen's size and depth, "WxHxD".
    virtual std::string screen() const { return "64x64x24"; }

    pid_t pid_ = 0;
    std::string display_;
    std::optional<std::string> saved_;
};

}  // namespace corvalune::testing
