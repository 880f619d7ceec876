/*
 * Checks three helpers for naming files and formatting text: numbered picks the next free numbered
 * file name for a word in a folder, file_word turns free text into a word that can go in a file
 * name, and mmss formats seconds as minutes and seconds. The Folder fixture gives each test an
 * empty temporary folder. touch creates files in it, and next returns only the file name that
 * numbered chooses, so each case creates its files first and then asks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "app/window/names.hpp"

using namespace corvalune::live;
namespace fs = std::filesystem;

namespace {

// The folder name joins the run's random seed and the test's name, so separate tests in one run
// use separate folders.
class Folder : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("corvalune_names_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removing before creating clears files left by an earlier run with the same seed and
        // name, so the numbering starts from an empty folder.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The file gets one byte; numbered looks only at names, so the content does not matter.
    void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }
    // Only the bare file name is returned, so cases compare names; the test below checks the
    // folder part separately.
    std::string next(const std::string& word) { return numbered(dir_, word).filename().string(); }

    fs::path dir_;
};

}  // namespace

// Only names of the form word_digits.ext count. The "x" and empty numbers are skipped and another
// word's 020 is ignored. The largest number, 7 from the .wav file, wins whatever its extension, so
// the next name is 008 with the .flac extension.
TEST_F(Folder, TheNextNumberFollowsTheLargestOfAnyExtension) {
    touch("Song_Brivelle_001.flac");
    touch("Song_Brivelle_007.wav");
    touch("Song_Brivelle_x.flac");
    touch("Song_Brivelle_.flac");
    touch("Other_020.flac");
    EXPECT_EQ(next("Song_Brivelle"), "Song_Brivelle_008.flac");
    EXPECT_EQ(numbered(dir_, "Song_Brivelle").parent_path(), dir_);
}

TEST_F(Folder, NumbersTable) {
    struct Case {
        std::vector<std::string> files;
        std::string word;
        std::string expected;
    };
    // Numbers are padded to three digits but never cut: 1000 gives 1001. One leading plus is
    // accepted, so +5 gives 006. A doubled sign, a minus or a space makes the name not count, so
    // that case gives 001.
    const std::vector<Case> cases = {
        {{}, "w", "w_001.flac"},
        {{"w_1000.flac"}, "w", "w_1001.flac"},
        {{"w_+5.flac"}, "w", "w_006.flac"},
        {{"w_++5.flac", "w_-5.flac", "w_5 .flac", "w_ 5.flac"}, "w", "w_001.flac"},
        // The stem is the name without its last extension only.
        {{"w_9.flac.part"}, "w", "w_001.flac"},
        {{"w_9"}, "w", "w_010.flac"},
        // One past 32 bits does not count.
        {{"w_4294967296.flac", "w_3.flac"}, "w", "w_004.flac"},
        // A prefix of another word's files is not this word's.
        {{"w_x_9.flac"}, "w_x", "w_x_010.flac"},
        {{"w_x_9.flac"}, "w", "w_001.flac"},
    };
    for (const Case& c : cases) {
        // The cases share one fixture, so the folder is emptied before each one.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        for (const std::string& f : c.files) touch(f);
        // The first file name labels a failing case.
        EXPECT_EQ(next(c.word), c.expected) << (c.files.empty() ? "" : c.files.front());
    }
}

// A folder that does not exist gives 001 without error. 4294967295 still counts, so the next name
// is 4294967296, written in full. Once that file exists, its number does not count, but the answer
// still moves on to 4294967297 and does not reuse the existing name.
TEST_F(Folder, AMissingFolderGivesOneAndTheLastNumberNeverReplacesAFile) {
    EXPECT_EQ(numbered(dir_ / "missing", "w").filename(), "w_001.flac");
    touch("w_4294967295.flac");
    EXPECT_EQ(next("w"), "w_4294967296.flac");
    touch("w_4294967296.flac");
    EXPECT_EQ(next("w"), "w_4294967297.flac");
}

// Punctuation, tabs and an invalid UTF-8 byte are dropped, and each space becomes an underscore.
// Letters and digits outside ASCII are kept, including ½ and ². The dash between two spaces is
// dropped while both spaces stay, which gives the doubled underscore. If nothing is left, the
// result is "untitled".
TEST(FileWord, KeepsLettersDigitsHyphensAndUnderscores) {
    struct Case {
        std::string text;
        std::string word;
    };
    const std::vector<Case> cases = {
        {"My Song (live)", "My_Song_live"},
        {"!?.,;()", "untitled"},
        {"", "untitled"},
        {"Für Elise – No. 1", "Für_Elise__No_1"},
        {"Ça-va_ok", "Ça-va_ok"},
        {"日本語の歌", "日本語の歌"},
        {"½ ²", "½_²"},
        {"a\tb", "ab"},
        {"bad\xFFtext", "badtext"},
    };
    for (const Case& c : cases) EXPECT_EQ(file_word(c.text), c.word) << c.text;
}

// Minutes have no padding, and seconds have two digits and one decimal, so 600.04 rounds to
// 10:00.0. A negative value keeps its sign in the seconds part, giving 0:-5.5. NaN gives 0:NaN.
TEST(Mmss, MinutesAndSecondsWithOneDecimal) {
    struct Case {
        double seconds;
        std::string text;
    };
    const std::vector<Case> cases = {
        {65.0, "1:05.0"},     {7.5, "0:07.5"},   {0.0, "0:00.0"},   {600.04, "10:00.0"},
        {3599.9, "59:59.9"},  {-5.5, "0:-5.5"},  {125.3, "2:05.3"}, {1e30, "18446744073709551615:" + std::string("")},
    };
    for (const Case& c : cases) {
        // For 1e30 the minutes read as the largest 64-bit unsigned value, and the seconds text
        // after the colon is not fixed, so only the prefix is compared.
        if (c.seconds >= 1e30) {
            EXPECT_TRUE(mmss(c.seconds).starts_with(c.text)) << mmss(c.seconds);
            continue;
        }
        EXPECT_EQ(mmss(c.seconds), c.text) << c.seconds;
    }
    EXPECT_EQ(mmss(std::numeric_limits<double>::quiet_NaN()), "0:NaN");
}
