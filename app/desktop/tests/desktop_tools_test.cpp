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
#include "app/desktop/tests/virtual_display.hpp"

extern char** environ;

using namespace corvalune;
using namespace corvalune::desktop;
using corvalune::testing::VirtualDisplay;
using corvalune::testing::on_path;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

TEST_F(VirtualDisplay, CopiedTextIsWhatAnotherProgramPastes) {
    const std::string text = "Made with Corvalune\nline two \xc3\xa9\n";
    // Take WAYLAND_DISPLAY out of the choice: this is the X11 path.
    const Env x11{[this](const std::string& name) -> std::optional<std::string> {
                      if (name == "DISPLAY") return display();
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
