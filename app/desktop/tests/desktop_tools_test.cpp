// The shell operations with the real tools: the clipboard through xclip on a
// virtual X server (the text copied is the text another program pastes, and
// the copy does not wait for the background process that keeps serving it),
// and xdg-open's refusal reaching the caller.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "app/desktop/runner.hpp"
#include "app/desktop/shell.hpp"

extern char** environ;

using namespace corvalune;
using namespace corvalune::desktop;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

// Texts joined by appending (g++ 12 warns falsely on "literal" + string).
std::string joined(std::initializer_list<std::string_view> parts) {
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
            if (fs::exists(joined({"/tmp/.X", std::to_string(n), "-lock"}))) continue;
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
        std::vector<std::string> args = {"Xvfb", name, "-nolisten", "tcp", "-screen", "0", "64x64x24"};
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
        const fs::path socket = joined({"/tmp/.X11-unix/X", std::to_string(n)});
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) return;  // it gave up: the number is taken
            if (fs::exists(socket)) {
                pid_ = pid;
                display_ = name;
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }

    pid_t pid_ = 0;
    std::string display_;
    std::optional<std::string> saved_;
};

TEST_F(VirtualDisplay, CopiedTextIsWhatAnotherProgramPastes) {
    const std::string text = "Made with Corvalune\nline two \xc3\xa9\n";
    // Take WAYLAND_DISPLAY out of the choice: this is the X11 path.
    const Env x11{[this](const std::string& name) -> std::optional<std::string> {
                      if (name == "DISPLAY") return display_;
                      return std::nullopt;
                  },
                  this_process().read};
    const Status status = copy(text, x11, programs());
    ASSERT_TRUE(status.ok()) << status.error();
    const auto pasted = programs().run({"xclip", "-selection", "clipboard", "-out"}, {});
    ASSERT_TRUE(pasted.ok()) << pasted.error();
    EXPECT_EQ(pasted->status, 0) << pasted->err;
    EXPECT_EQ(pasted->out, text);
}

// The real runner, waiting for started programs as long as they take: on a
// busy machine xdg-open may need longer than the window would wait.
class Patient final : public Runner {
public:
    Result<Finished> run(const Command& command, std::string_view input) override {
        return programs().run(command, input);
    }
    Result<std::optional<int>> start(const Command& command, std::chrono::milliseconds) override {
        return programs().start(command, 60s);
    }
};

TEST(RealOpen, ATargetThatIsNotThereFails) {
    if (!on_path("xdg-open")) GTEST_SKIP() << "xdg-open is needed (setup.sh installs it)";
    Patient runner;
    const Status status = open("/corvalune-no-such-folder/take.flac", runner);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "the desktop could not open /corvalune-no-such-folder/take.flac");
    // A name like an option is taken as a file, not refused as an option.
    const Status dashed = open("-corvalune-no-such-file", runner);
    ASSERT_FALSE(dashed.ok());
    EXPECT_EQ(dashed.error(), "the desktop could not open -corvalune-no-such-file");
}

}  // namespace
