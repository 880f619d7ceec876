// The program never destroys or half-writes a user's file: a render whose
// files clash is refused before anything is read or written, and a write
// that fails part-way leaves the file that was at the path as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "cli/tests/run_program.hpp"
#include "engine/util/tests/scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;
using corvalune::test_support::Ran;
using corvalune::test_support::run_program;
using Args = std::vector<std::string>;

const std::string kScale = std::string(CORVALUNE_FIXTURES) + "/edge/test-c-major-scale.mid";
const std::string kEmpty = std::string(CORVALUNE_FIXTURES) + "/edge/test-empty.mid";

std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class CliOutputs : public corvalune::test_support::ScratchFolder {
protected:
    std::vector<std::string> names() const { return names_in(dir_); }
    static std::vector<std::string> names_in(const fs::path& folder) {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace

TEST_F(CliOutputs, FilesThatAreTheInputOrEachOtherAreRefusedBeforeAnythingIsWritten) {
    const fs::path song = dir_ / "song.mid";
    fs::copy_file(kScale, song);
    fs::create_hard_link(song, dir_ / "hard.mid");
    fs::create_symlink("song.mid", dir_ / "link.mid");
    const std::string original = bytes_of(song);
    const std::vector<std::string> before = names();

    const std::string d = dir_.string();
    const std::string s = song.string();
    const std::string spelled = d + "/./song.mid";
    struct Clash {
        Args options;
        std::string line;
    };
    const std::vector<Clash> clashes = {
        {{"-o", s}, "the output file " + s + " is the input MIDI file; choose another path with -o."},
        {{"-o", spelled}, "the output file " + spelled + " is the input MIDI file; choose another path with -o."},
        {{"-o", d + "/hard.mid"},
         "the output file " + d + "/hard.mid is the input MIDI file; choose another path with -o."},
        {{"-o", d + "/link.mid"},
         "the output file " + d + "/link.mid is the input MIDI file; choose another path with -o."},
        {{"-o", d + "/out.flac", "--report", d + "/../" + dir_.filename().string() + "/out.flac"},
         "the --report file " + d + "/../" + dir_.filename().string() +
             "/out.flac is the output file of -o; choose another path with --report."},
        {{"-o", d + "/out.flac", "--report", spelled},
         "the --report file " + spelled + " is the input MIDI file; choose another path with --report."},
        {{"-o", d + "/out.flac", "--report", d + "/r.json", "--load-report", d + "/./r.json"},
         "the --load-report file " + d + "/./r.json is the --report file; choose another path with --load-report."},
    };
    for (const Clash& c : clashes) {
        Args args = {"render", s, "--quality", "draft"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Ran ran = run_program(CORVALUNE_CLI, args);
        SCOPED_TRACE(c.line);
        EXPECT_EQ(ran.exit_code, 2);
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.err, "error: " + c.line + "\n");
        EXPECT_EQ(bytes_of(song), original);
        EXPECT_EQ(names(), before);
    }
}

TEST_F(CliOutputs, AWriteThatFailsPartWayLeavesTheEarlierFileWhole) {
    // A file-size limit far under what the render writes, with its signal
    // ignored so that the write itself fails.
    const auto limited = [](const Args& args) {
        Args shell = {"-c", "trap '' XFSZ; ulimit -f 4; exec \"$0\" \"$@\"", CORVALUNE_CLI, "render"};
        shell.insert(shell.end(), args.begin(), args.end());
        return run_program("/bin/sh", shell);
    };
    struct Case {
        std::string kept;  // the file that was there before
        Args args;
        std::string last_line;
    };
    const std::string flac = (dir_ / "song.flac").string();
    const std::string wav = (dir_ / "song.wav").string();
    const std::string report = (dir_ / "report.json").string();
    const std::vector<Case> cases = {
        {flac, {kScale, "-o", flac, "--quality", "draft"}, "error: cannot write " + flac + ": File too large\n"},
        {wav, {kScale, "-o", wav, "--quality", "draft"}, "error: cannot write " + wav + ": File too large\n"},
        // A silent render: its audio fits, the report after it does not.
        {report,
         {kEmpty, "-o", (dir_ / "silence.flac").string(), "--report", report},
         "error: cannot write report: File too large\n"},
    };
    for (const Case& c : cases) {
        std::ofstream(c.kept, std::ios::binary) << "an earlier render, " << c.kept;
        const std::string earlier = bytes_of(c.kept);
        const Ran ran = limited(c.args);
        SCOPED_TRACE(c.kept + "\n" + ran.err);
        EXPECT_EQ(ran.exit_code, 2);
        ASSERT_GE(ran.err.size(), c.last_line.size());
        EXPECT_EQ(ran.err.substr(ran.err.size() - c.last_line.size()), c.last_line);
        EXPECT_EQ(bytes_of(c.kept), earlier);
        for (const std::string& name : names()) EXPECT_FALSE(name.ends_with(".part")) << name;
    }
    // The audio file before the report was written whole.
    EXPECT_TRUE(fs::exists(dir_ / "silence.flac"));
}

TEST_F(CliOutputs, DevicesAndPipesAreWrittenInPlaceAndAFileNamedWithAHyphenIsAFile) {
    const Args draft = {"render", kScale, "--quality", "draft"};
    const auto with = [&draft](const Args& more) {
        Args args = draft;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const fs::path file = dir_ / "file.flac";
    ASSERT_EQ(run_program(CORVALUNE_CLI, with({"-o", file.string()})).exit_code, 0);
    const std::string rendered = bytes_of(file);

    // A device takes every file of the render.
    Ran ran =
        run_program(CORVALUNE_CLI, with({"-o", "/dev/null", "--report", "/dev/null", "--load-report", "/dev/null"}));
    EXPECT_EQ(ran.exit_code, 0) << ran.err;

    // A FLAC file goes down a pipe whole.
    const fs::path pipe = dir_ / "pipe.flac";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::string piped;
    std::atomic<bool> read{false};
    std::thread reader([&] {
        piped = bytes_of(pipe);
        read = true;
    });
    ran = run_program(CORVALUNE_CLI, with({"-o", pipe.string()}));
    // Should the program not have opened the pipe, a writer that comes and
    // goes lets the reader end.
    while (!read) {
        if (const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) {
            ::close(fd);
            break;
        }
        std::this_thread::yield();
    }
    reader.join();
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_EQ(piped, rendered);

    // A WAV file, whose header is completed at the end, cannot go down a
    // pipe (standard output is one here): refused at once.
    ran = run_program(CORVALUNE_CLI, with({"-o", "/dev/stdout"}));
    EXPECT_EQ(ran.exit_code, 2);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "error: cannot write /dev/stdout: Illegal seek\n");

    // "-" names a file in the working folder.
    const fs::path folder = dir_ / "here";
    fs::create_directory(folder);
    Args shell = {"-c", "cd \"$0\" && exec \"$@\"", folder.string(), CORVALUNE_CLI};
    const Args args = with({"-o", "-", "--format", "s16"});
    shell.insert(shell.end(), args.begin(), args.end());
    ran = run_program("/bin/sh", shell);
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(bytes_of(folder / "-").substr(0, 4), "RIFF");
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"-"});
}
