/*
 * Checks each desktop shell operation (showing a file in its folder, building file URIs, copying
 * to the clipboard, opening targets and the version line) against a FakeRunner, which records
 * every command with its input, whether it came through start() or run() and its patience, and
 * answers from a script. Tests script a reply per program name with on_run or on_start, call the
 * operation, then compare the recorded argument vectors exactly. Environment lookups come from a
 * map through variables(), so the display variables seen by copy() are fixed per case.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "app/desktop/shell.hpp"
#include "app/desktop/version.hpp"
#include "app/desktop/tests/fake_runner.hpp"
#include "engine/util/tests/scratch_folder.hpp"

using namespace corvalune;
using namespace corvalune::desktop;
using corvalune::test_support::FakeRunner;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// An Env whose lookup answers only from the given map and whose file reader finds nothing, so no
// variable or file of the machine running the tests can steer the outcome.
Env variables(std::map<std::string, std::string> values) {
    return Env{
        [values](const std::string& name) -> std::optional<std::string> {
            const auto it = values.find(name);
            if (it == values.end()) return std::nullopt;
            return it->second;
        },
        [](const fs::path&) -> std::optional<std::string> { return std::nullopt; },
    };
}

const Command show_call(const std::string& uri_list) {
    return {"gdbus",
            "call",
            "--session",
            "--dest",
            "org.freedesktop.FileManager1",
            "--object-path",
            "/org/freedesktop/FileManager1",
            "--method",
            "org.freedesktop.FileManager1.ShowItems",
            uri_list,
            "''"};
}

// --- show in folder ---------------------------------------------------------

using ShowInFolder = test_support::ScratchFolder;

// deleted.flac is never created in the scratch folder, so the check must fail before any command
// reaches the runner.
TEST_F(ShowInFolder, AFileNoLongerThereFailsAtOnceAndStartsNothing) {
    FakeRunner runner;
    const fs::path gone = dir_ / "deleted.flac";
    const Status status = show_in_folder(gone, runner);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), gone.string() + " isn't there any more.");
    EXPECT_TRUE(runner.calls().empty());
}

TEST_F(ShowInFolder, AnEmptyPathCannotBeMadeAbsolute) {
    FakeRunner runner;
    const Status status = show_in_folder("", runner);
    ASSERT_FALSE(status.ok());
    // With an empty path the message is the empty path followed by ": " and the system's error
    // text.
    EXPECT_EQ(status.error(), ": Invalid argument");
    EXPECT_TRUE(runner.calls().empty());
}

// The call lands on another thread, so the test waits for it; started stays false because the
// gdbus call goes through run(), which waits for its answer.
TEST_F(ShowInFolder, ARelativePathIsShownByItsAbsoluteUriOnAThread) {
    std::ofstream(dir_ / "take 1.flac") << "x";
    const fs::path before = fs::current_path();
    // The relative name only resolves against the scratch folder while it is the working
    // directory.
    fs::current_path(dir_);
    FakeRunner runner;
    const Status status = show_in_folder("take 1.flac", runner);
    // Restored before any ASSERT can return early, so a failure never leaves later tests in the
    // wrong directory.
    fs::current_path(before);
    ASSERT_TRUE(status.ok()) << status.error();
    ASSERT_TRUE(runner.wait_for_calls(1));
    const auto calls = runner.calls();
    ASSERT_EQ(calls.size(), 1u);
    // Built with file_uri rather than written out, so the space in the name is escaped the same
    // way on both sides.
    EXPECT_EQ(calls[0].command, show_call("['" + file_uri(dir_ / "take 1.flac") + "']"));
    EXPECT_FALSE(calls[0].started);
}

// An unscripted run() answers status 0 with no output, which counts as success, so no fallback
// call follows.
TEST(ShowNow, TheFileManagersAnswerEndsIt) {
    FakeRunner runner;
    show_now("/music/a.flac", runner);
    const auto calls = runner.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].command, show_call("['file:///music/a.flac']"));
}

// Each failure kind (an error on stderr, a non-zero status with empty stderr, gdbus not starting)
// yields a one-line reason without its trailing newline, and then xdg-open is started on the
// parent folder.
TEST(ShowNow, WithoutAFileManagerTheFolderIsOpened) {
    struct Case {
        const char* what;
        Result<Finished> reply;
        std::string reason;
    };
    const Case cases[] = {
        {"no service", Finished{1, "", "Error: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: no\n"},
         "Error: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: no"},
        {"silent failure", Finished{2, "", ""}, "gdbus ended with status 2"},
        {"no gdbus", Error{"gdbus could not be started (No such file or directory)"},
         "gdbus could not be started (No such file or directory)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRunner runner;
        runner.on_run("gdbus", c.reply);
        // The fallback is only reported on stderr, so it is captured to check the exact sentence.
        testing::internal::CaptureStderr();
        show_now("/music/-take.flac", runner);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(said, "Open in the file manager: " + c.reason + "; with xdg-open on its folder instead\n");
        const auto calls = runner.calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_TRUE(calls[1].started);
        // The folder "/music" is passed as it is; only the file name begins with a dash.
        EXPECT_EQ(calls[1].command, (Command{"xdg-open", "/music"}));
    }
}

// Worked examples: a space becomes %20, quote, backslash, double quote, percent, hash, question
// mark and comma become %27, %5C, %22, %25, %23, %3F, %2C, and each UTF-8 byte of é becomes
// upper-case %C3%A9, while letters, digits, "-", "_", "." and "~" stay.
TEST(FileUri, EscapesEverythingButPlainCharacters) {
    EXPECT_EQ(file_uri("/home/a/My Songs/take-1_v2.~flac"), "file:///home/a/My%20Songs/take-1_v2.~flac");
    EXPECT_EQ(file_uri("/a'b\\c\"d%e#f?g,h"), "file:///a%27b%5Cc%22d%25e%23f%3Fg%2Ch");
    EXPECT_EQ(file_uri("/caf\xc3\xa9"), "file:///caf%C3%A9");
}

// --- clipboard --------------------------------------------------------------

TEST(Copy, TheToolFollowsTheDisplayAndGetsTheTextOnItsInput) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        Command tool;
    };
    // A non-empty WAYLAND_DISPLAY picks wl-copy even when DISPLAY is set too; an empty one counts
    // as absent and DISPLAY picks xclip.
    const Case cases[] = {
        {"X11", {{"DISPLAY", ":0"}}, {"xclip", "-selection", "clipboard", "-in"}},
        {"Wayland", {{"WAYLAND_DISPLAY", "wayland-0"}}, {"wl-copy"}},
        {"both", {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, {"wl-copy"}},
        {"empty Wayland name", {{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ":0"}},
         {"xclip", "-selection", "clipboard", "-in"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRunner runner;
        // The text goes to the tool on its standard input, not as an argument.
        ASSERT_TRUE(copy("a\nb \xc3\xbc", variables(c.env), runner).ok());
        const auto calls = runner.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].command, c.tool);
        // Line feeds stay line feeds: that is the text form here.
        EXPECT_EQ(calls[0].input, "a\nb \xc3\xbc");
    }
}

// Empty text still starts the tool, with empty input.
TEST(Copy, EmptyTextIsCopiedToo) {
    FakeRunner runner;
    ASSERT_TRUE(copy("", variables({{"DISPLAY", ":0"}}), runner).ok());
    ASSERT_EQ(runner.calls().size(), 1u);
    EXPECT_EQ(runner.calls()[0].input, "");
}

// Only wl-copy failing to start is scripted, so the second call to xclip gets the default success.
TEST(Copy, AMissingWaylandToolGivesWayToXclip) {
    FakeRunner runner;
    runner.on_run("wl-copy", Error{"wl-copy could not be started (No such file or directory)"});
    ASSERT_TRUE(copy("x", variables({{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}), runner).ok());
    const auto calls = runner.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].command.front(), "xclip");
}

// Three failures: no display at all starts nothing; xclip ending with status 1 gives its stderr
// without the newline; xclip not starting passes the runner's sentence on; each is prefixed "the
// clipboard: ".
TEST(Copy, FailuresSayWhy) {
    {
        FakeRunner runner;
        const Status status = copy("x", variables({}), runner);
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error(), "the clipboard: there is no display whose clipboard could take the text");
        EXPECT_TRUE(runner.calls().empty());
    }
    {
        FakeRunner runner;
        runner.on_run("xclip", Finished{1, "", "Error: Can't open display: :9\n"});
        const Status status = copy("x", variables({{"DISPLAY", ":9"}}), runner);
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error(), "the clipboard: Error: Can't open display: :9");
    }
    {
        FakeRunner runner;
        runner.on_run("xclip", Error{"xclip could not be started (No such file or directory)"});
        const Status status = copy("x", variables({{"DISPLAY", ":0"}}), runner);
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error(), "the clipboard: xclip could not be started (No such file or directory)");
    }
}

// --- open -------------------------------------------------------------------

TEST(Open, TargetsGoToXdgOpenAsOneArgument) {
    struct Case {
        std::string target;
        std::string argument;
    };
    // Targets starting with "-" get "./" in front so xdg-open takes them as files, not options;
    // shell syntax like "$(reboot)" passes unchanged because no shell reads it.
    const Case cases[] = {
        {"https://example.org/guide?a=1&b=2", "https://example.org/guide?a=1&b=2"},
        {"/home/a/My Songs/take.flac", "/home/a/My Songs/take.flac"},
        {"-rf", "./-rf"},
        {"--help", "./--help"},
        {"$(reboot)", "$(reboot)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        FakeRunner runner;
        ASSERT_TRUE(open(c.target, runner).ok());
        const auto calls = runner.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_TRUE(calls[0].started);
        EXPECT_EQ(calls[0].command, (Command{"xdg-open", c.argument}));
        // open() must give xdg-open a non-zero time to report a failure.
        EXPECT_GT(calls[0].patience, 0ms);
    }
}

// Status 2 and a failed start both end in the same sentence naming the target; an empty optional,
// meaning still running when the wait ended, counts as success.
TEST(Open, FailuresNameTheTarget) {
    const std::string sentence = "the desktop could not open /gone/file.pdf";
    {
        FakeRunner runner;
        runner.on_start("xdg-open", std::optional<int>(2));
        const Status status = open("/gone/file.pdf", runner);
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error(), sentence);
    }
    {
        FakeRunner runner;
        runner.on_start("xdg-open", Error{"xdg-open could not be started (No such file or directory)"});
        const Status status = open("/gone/file.pdf", runner);
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error(), sentence);
    }
    {
        // Still running when we stop waiting: it is opening the target.
        FakeRunner runner;
        runner.on_start("xdg-open", std::optional<int>());
        EXPECT_TRUE(open("/gone/file.pdf", runner).ok());
    }
}

// --- version line -----------------------------------------------------------

TEST(VersionLine, FromOsReleaseAndKernel) {
    struct Case {
        const char* what;
        std::optional<std::string> os_release;
        std::optional<std::string> kernel;
        std::string expected;
    };
    // PRETTY_NAME is preferred; otherwise NAME and VERSION joined by a space, or NAME alone; an
    // empty PRETTY_NAME is skipped; a later assignment wins; comments, blank lines, spaces around
    // "=" and a trailing CR are ignored; backslash escapes are undone; an unclosed quote drops
    // that value; without os-release the name is "Linux", and without a kernel release no ",
    // kernel" part is added.
    const Case cases[] = {
        {"Debian",
         "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
         "VERSION=\"12 (bookworm)\"\nID=debian\n",
         "6.1.0-18-amd64", "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64"},
        {"name and version without a pretty name", "NAME=Fedora\nVERSION='39 (Workstation Edition)'\n",
         "6.5.6-300.fc39.x86_64", "Fedora 39 (Workstation Edition), kernel 6.5.6-300.fc39.x86_64"},
        {"name alone", "NAME=\"Arch Linux\"\n", "6.7.0-arch1-1", "Arch Linux, kernel 6.7.0-arch1-1"},
        {"empty pretty name", "PRETTY_NAME=\"\"\nNAME=Alpine\n", "6.6.0", "Alpine, kernel 6.6.0"},
        {"comments, spaces and escapes",
         "# a comment\n\n  PRETTY_NAME = \"Our \\\"Own\\\" \\$Linux\"  \r\nPRETTY_NAME=\"Later wins\"\n", "5.0",
         "Later wins, kernel 5.0"},
        {"escapes kept", "PRETTY_NAME=\"Our \\\"Own\\\" \\$Linux\"\n", "5.0", "Our \"Own\" $Linux, kernel 5.0"},
        {"an unclosed quote is no value", "PRETTY_NAME=\"Broken\nNAME=Fine\n", "5.0", "Fine, kernel 5.0"},
        {"no os-release", std::nullopt, "6.1.0", "Linux, kernel 6.1.0"},
        {"no kernel release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", std::nullopt,
         "Debian GNU/Linux 12 (bookworm)"},
        {"nothing known", std::nullopt, std::nullopt, "Linux"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(version_line(c.os_release, c.kernel), c.expected);
    }
}

// Runs against the real machine, so only the tail from uname and the absence of a line feed are
// checked.
TEST(VersionLine, ThisSystemEndsWithItsKernel) {
    utsname names{};
    ASSERT_EQ(::uname(&names), 0);
    const std::string line = system_version();
    const std::string tail = std::string(", kernel ") + names.release;
    ASSERT_GT(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
    EXPECT_EQ(line.find('\n'), std::string::npos);
}

}  // namespace
