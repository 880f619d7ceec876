#pragma once
// An Xvfb of our own on a free display number, for tests and benchmarks that
// need an X display (the clipboard tools, OpenGL under Mesa): started by the
// constructor, stopped by the destructor. It does not set DISPLAY.
//
// The server picks the number itself (-displayfd): it takes the first number
// whose socket it can bind, which no other server can hold at the same time,
// and writes the number down a pipe once it accepts connections. Servers
// started at once by tests side by side thus never share a number, and the
// test never mistakes another's server for its own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/util/tests/eventually.hpp"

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
    // The screen is "WxHxD".
    explicit Xvfb(const std::string& screen) { start(screen); }
    ~Xvfb() { stop(); }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool running() const { return pid_ != 0; }
    // The display's name, ":N".
    const std::string& display() const { return display_; }

private:
    void start(const std::string& screen) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        // The write end reaches the server under a number of its own, without
        // close-on-exec; the copies here are closed on exec, so no other
        // child keeps the pipe open.
        const int child_fd = ends[1] == 3 ? 4 : 3;
        std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(child_fd), "-nolisten", "tcp",
                                         "-screen", "0", screen};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, ends[1], child_fd);
        pid_t pid = 0;
        const int rc = ::posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        if (rc != 0) {
            ::close(ends[0]);
            return;
        }
        pid_ = pid;
        const std::string number = read_number(ends[0]);
        ::close(ends[0]);
        if (number.empty()) {
            stop();  // it gave up, or never got ready
            return;
        }
        display_ = joined({":", number});
    }

    // The display number the server writes when it is ready, "N\n"; empty
    // when the pipe closes first (the server ended) or the hang guard passes.
    static std::string read_number(int fd) {
        const auto give_up = std::chrono::steady_clock::now() + test_support::kHangGuard;
        std::string text;
        while (text.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return {};
            char buffer[32];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return {};
            text.append(buffer, static_cast<std::size_t>(n));
        }
        text.erase(text.find('\n'));
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return {};
        return text;
    }

    // Ends the server this object started, and only that one.
    void stop() {
        if (pid_ == 0) return;
        ::kill(pid_, SIGTERM);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = 0;
    }

    pid_t pid_ = 0;
    std::string display_;
};

}  // namespace corvalune::testing
