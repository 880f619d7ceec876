/*
 * Runs the song renderer end to end: a MIDI file is played through a room piano at draft quality
 * into a numbered 24-bit FLAC in a recordings folder, and the outcome comes back through a oneshot
 * channel. The fixture's run calls render_to_file on the test's own thread and reads the receiver
 * once, so render_to_file must have sent its answer before it returns. The tests decode the
 * written file to check its format and loudness, check the stop flag, check each failure's text,
 * and poll the handle of a detached worker started by start_render.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/files/tests/flac_decode.hpp"
#include "app/window/render_file.hpp"
#include "app/window/room_build.hpp"
#include "app/window/tests/workers.hpp"
#include "engine/dsp/loudness.hpp"

using namespace corvalune;
using namespace corvalune::live;
namespace fs = std::filesystem;

namespace {

class RenderFile : public ::testing::Test {
protected:
    // The folder is named by process id and test name and is only removed here, not created. That
    // lets a test check that the render made the recordings folder, or never made it.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("corvalune_render_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Each run gets a new progress counter, kept in progress_ for the test to read afterwards. A
    // true stop flag is set before the render begins.
    RenderAnswer run(const fs::path& midi, bool stop = false) {
        auto [sender, receiver] = oneshot<RenderAnswer>();
        progress_ = std::make_shared<std::atomic<std::uint32_t>>(0);
        auto flag = std::make_shared<std::atomic<bool>>(stop);
        // Output goes to dir_/recordings under the word "song" at 44100 Hz.
        render_to_file({std::move(sender), midi, lite::piano(0), dir_ / "recordings", "song",
                        window_engine_spec(1, app::Quality::Draft), progress_, flag, 44100.0});
        std::optional<RenderAnswer> answer = receiver.try_receive();
        // If the render returned without sending, the test gets an error answer rather than
        // waiting.
        if (!answer) return Error{"no answer"};
        return std::move(*answer);
    }

    fs::path dir_;
    std::shared_ptr<std::atomic<std::uint32_t>> progress_;
};

const fs::path kSmall = fs::path(CORVALUNE_FIXTURES) / "edge" / "test-2-tracks-type-0.mid";

}  // namespace

// A finished render leaves progress at 1000, the same scale on which the window shows 345 as 34%.
TEST_F(RenderFile, ASmallSongBecomesA24BitFlacAtMinus14Lufs) {
    const RenderAnswer answer = run(kSmall);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->path, dir_ / "recordings" / "song_001.flac");
    EXPECT_EQ(progress_->load(), 1000u);
    const std::string& text = answer->text;
    // The answer text names the file and its folder, then the length, which starts "(0:" because
    // the song is under a minute.
    EXPECT_TRUE(text.starts_with("Rendered song_001.flac in " + (dir_ / "recordings").string() + " (0:")) << text;
    EXPECT_NE(text.find(" LUFS"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(" s.")) << text;

    const test_support::DecodedFlac d = test_support::decode_flac(answer->path);
    EXPECT_FALSE(d.error);
    EXPECT_TRUE(d.md5_ok);
    EXPECT_EQ(d.channels, 2u);
    EXPECT_EQ(d.bits, 24u);
    EXPECT_EQ(d.rate, 44100u);
    const std::vector<float> left = d.channel(0), right = d.channel(1);
    ASSERT_FALSE(left.empty());
    // Integrated loudness must be within 0.1 of -14 LUFS, and the true peak at most -0.9 dB.
    EXPECT_NEAR(loudness::integrated(left, right, 44100.0), -14.0, 0.1);
    EXPECT_LE(loudness::true_peak_db(left, right), -0.9);

    // The next render of the same word takes the next number.
    const RenderAnswer again = run(kSmall);
    ASSERT_TRUE(again) << again.error();
    // song_001.flac is already there, so numbered moves on to 002.
    EXPECT_EQ(again->path.filename(), "song_002.flac");
}

TEST_F(RenderFile, ASongThatHasDiedAwayBeforeItsEndIsNotFaded) {
    // One short note, then a pedal lift six seconds in: the end is silence.
    const std::string track = std::string("\x00\x90\x3C\x50", 4) + std::string("\x81\x70\x80\x3C\x40", 5) +
                              std::string("\xAB\x10\xB0\x40\x00", 5) + std::string("\x00\xFF\x2F\x00", 4);
    // The track length goes only into the last of the four length bytes, so this build holds only
    // for tracks under 256 bytes.
    const std::string file = std::string("MThd\0\0\0\x06\0\0\0\x01\x01\xE0", 14) + "MTrk" +
                             std::string{0, 0, 0, static_cast<char>(track.size())} + track;
    fs::create_directories(dir_);
    std::ofstream(dir_ / "quiet.mid", std::ios::binary) << file;
    const RenderAnswer answer = run(dir_ / "quiet.mid");
    ASSERT_TRUE(answer) << answer.error();
    // The length reads 0:06.x, there is no fade note, and the closing parenthesis is followed
    // directly by the next sentence.
    EXPECT_NE(answer->text.find(" (0:06."), std::string::npos) << answer->text;
    EXPECT_EQ(answer->text.find("faded"), std::string::npos) << answer->text;
    EXPECT_NE(answer->text.find("). "), std::string::npos) << answer->text;
}

// With the stop flag raised before the start, the answer is kRenderStopped and the recordings
// folder is never created.
TEST_F(RenderFile, AStoppedRenderWritesNothing) {
    const RenderAnswer answer = run(kSmall, true);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kRenderStopped);
    EXPECT_FALSE(fs::exists(dir_ / "recordings"));
}

// A missing file gives the system's own text, a file that is not MIDI gives a text starting
// "invalid MIDI file: ", and a plain file where the recordings folder should be makes folder
// creation fail.
TEST_F(RenderFile, FailuresAnswerWithTheirOwnTexts) {
    const RenderAnswer missing = run(dir_ / "missing.mid");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");

    fs::create_directories(dir_);
    std::ofstream(dir_ / "not.mid") << "not a MIDI file";
    const RenderAnswer garbage = run(dir_ / "not.mid");
    ASSERT_FALSE(garbage);
    EXPECT_TRUE(garbage.error().starts_with("invalid MIDI file: ")) << garbage.error();

    // A file where the recordings folder should be.
    std::ofstream(dir_ / "recordings") << "x";
    const RenderAnswer blocked = run(kSmall);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("the recordings folder could not be made: ")) << blocked.error();
}

// start_render runs on a detached worker. The test polls its result every 10 ms up to 6000 times,
// about a minute, and the handle also exposes the progress counter.
TEST_F(RenderFile, TheDetachedWorkerAnswersThroughItsHandle) {
    Rendering r = start_render(kSmall, lite::piano(1), dir_ / "recordings", "w", window_engine_spec(1, app::Quality::Draft),
                               44100.0);
    std::optional<RenderAnswer> answer;
    for (int i = 0; i < 6000 && !answer; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        answer = r.result.try_receive();
    }
    ASSERT_TRUE(answer);
    ASSERT_TRUE(*answer) << answer->error();
    EXPECT_EQ(r.progress->load(), 1000u);
    EXPECT_TRUE(fs::exists((*answer)->path));
}
