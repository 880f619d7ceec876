// The process runner against real programs of the base system: argument
// vectors arrive untouched, input and output cross whole, programs that leave
// a child behind do not hold the caller, and nothing of ours leaks into them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "app/desktop/runner.hpp"

using namespace corvalune;
using namespace corvalune::desktop;
using namespace std::chrono_literals;

namespace {

TEST(Runner, ArgumentsReachTheProgramUntouched) {
    // Texts a shell would split, expand or take for an option.
    const Command command = {"printf", "[%s]\\n", "a b", "$HOME", "-x", "'quoted'", "*", "", "semi;colon"};
    const auto finished = programs().run(command, {});
    ASSERT_TRUE(finished.ok()) << finished.error();
    EXPECT_EQ(finished->status, 0);
    EXPECT_EQ(finished->out, "[a b]\n[$HOME]\n[-x]\n['quoted']\n[*]\n[]\n[semi;colon]\n");
}

TEST(Runner, InputAndOutputCrossWhole) {
    // More than a pipe holds, so writing and reading must take turns.
    std::string input;
    for (int i = 0; i < 200000; ++i) input += static_cast<char>('a' + i % 26);
    input += "\n\xc3\xa9nd";
    const auto finished = programs().run({"cat"}, input);
    ASSERT_TRUE(finished.ok()) << finished.error();
    EXPECT_EQ(finished->status, 0);
    EXPECT_EQ(finished->out, input);
    EXPECT_EQ(finished->err, "");
}

TEST(Runner, ExitStatusAndStandardError) {
    const auto finished = programs().run({"sh", "-c", "echo out; echo trouble >&2; exit 3"}, {});
    ASSERT_TRUE(finished.ok()) << finished.error();
    EXPECT_EQ(finished->status, 3);
    EXPECT_EQ(finished->out, "out\n");
    EXPECT_EQ(finished->err, "trouble\n");
}

TEST(Runner, AProgramEndedByASignal) {
    const auto finished = programs().run({"sh", "-c", "kill -TERM $$"}, {});
    ASSERT_TRUE(finished.ok()) << finished.error();
    EXPECT_EQ(finished->status, 128 + 15);
}

TEST(Runner, AProgramThatIgnoresItsInputDoesNotEndUs) {
    // The program ends before reading: our writes meet a closed pipe.
    const std::string input(1 << 20, 'x');
    const auto finished = programs().run({"sh", "-c", "exit 4"}, input);
    ASSERT_TRUE(finished.ok()) << finished.error();
    EXPECT_EQ(finished->status, 4);
}

TEST(Runner, AChildLeftBehindDoesNotHoldTheCaller) {
    // Like xclip, which stays in the background serving the selection with
    // our pipes still open. The leftover sleeps far longer than the bound.
    const auto begun = std::chrono::steady_clock::now();
    const auto finished = programs().run({"sh", "-c", "sleep 30 & echo done"}, {});
    const auto took = std::chrono::steady_clock::now() - begun;
    ASSERT_TRUE(finished.ok()) << finished.error();
    EXPECT_EQ(finished->status, 0);
    EXPECT_EQ(finished->out, "done\n");
    EXPECT_LT(took, 20s) << "the runner waited for the program's child";
}

TEST(Runner, AMissingProgramIsASentence) {
    const auto finished = programs().run({"corvalune-no-such-program"}, {});
    ASSERT_FALSE(finished.ok());
    EXPECT_EQ(finished.error(), "corvalune-no-such-program could not be started (No such file or directory)");
    const auto started = programs().start({"corvalune-no-such-program", "x"}, 0ms);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "corvalune-no-such-program could not be started (No such file or directory)");
    EXPECT_FALSE(programs().run({}, {}).ok());
}

TEST(Runner, OurFilesDoNotLeakIntoThePrograms) {
    // A descriptor a host left inheritable must not reach a dialog. It is
    // moved well above the three streams: the listing's own descriptor is the
    // lowest free one in the program, 3, and would pass for it when this test
    // was started with 3 closed.
    const int opened = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
    ASSERT_GE(opened, 0);
    const int fd = ::fcntl(opened, F_DUPFD, 64);  // the copy is inheritable too
    ::close(opened);
    ASSERT_GE(fd, 64);
    const auto finished = programs().run({"ls", "/proc/self/fd"}, {});
    ::close(fd);
    ASSERT_TRUE(finished.ok()) << finished.error();
    // 0, 1 and 2, and the listing's own descriptor.
    std::string line = "\n";
    line += std::to_string(fd);
    line += '\n';
    EXPECT_EQ(finished->out.find(line), std::string::npos) << finished->out;
    int lines = 0;
    for (const char c : finished->out) lines += c == '\n';
    EXPECT_EQ(lines, 4) << finished->out;
}

TEST(Runner, StartWaitsOnlyAsLongAsAsked) {
    const auto ok = programs().start({"true"}, 10s);
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(*ok, std::optional<int>(0));

    const auto failed = programs().start({"sh", "-c", "exit 2"}, 10s);
    ASSERT_TRUE(failed.ok()) << failed.error();
    EXPECT_EQ(*failed, std::optional<int>(2));

    // Standard error closed, so that the leftover does not hold the test
    // driver's pipe open.
    const auto running = programs().start({"sh", "-c", "exec 2>&-; sleep 3"}, 0ms);
    ASSERT_TRUE(running.ok()) << running.error();
    EXPECT_EQ(*running, std::nullopt);
}

}  // namespace
