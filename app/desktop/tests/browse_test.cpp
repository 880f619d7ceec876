/*
 * Tests the browse helpers that pick where the Open MIDI dialog starts, build zenity command
 * vectors for the file and colour choosers, and read what zenity prints. Every program call goes
 * to a FakeRunner, so each vector can be checked exactly and each reply is scripted. The
 * song-folder tests build real folders in a scratch folder, because newest_songs and midi_kind
 * look at the disk. Answers come through an answer channel: ask sends on the calling thread, while
 * open_box and colour return a receiver that the test waits on for at most kHangGuard. The last
 * tests pin down the channel itself.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/desktop/browse.hpp"
#include "app/desktop/tests/fake_runner.hpp"
#include "engine/util/tests/eventually.hpp"
#include "engine/util/tests/scratch_folder.hpp"

using namespace corvalune;
using namespace corvalune::browse;
using corvalune::desktop::Command;
using corvalune::desktop::Finished;
using corvalune::test_support::FakeRunner;
using corvalune::test_support::kHangGuard;

namespace {

namespace fs = std::filesystem;

// The filters the MIDI kind is expected to carry; file_command turns the semicolons into spaces
// and "*.*" into "*", as TheWholeVector shows.
const std::vector<Filter> midi_filters = {{"MIDI files", "*.mid;*.midi"}, {"All files", "*.*"}};

// --- song folders -----------------------------------------------------------

TEST(SongNumber, DecimalNamesThatFitIn32Bits) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> number;
    };
    // 4294967295 is the largest number accepted and 4294967296 the first refused. Leading zeros
    // and one "+" are allowed at any length, while a sign alone, "-", spaces, trailing letters and
    // a doubled "+" all give none.
    const Case cases[] = {
        {"42", 42u},          {"+42", 42u},        {"007", 7u},          {"0", 0u},
        {"4294967295", 4294967295u}, {"00000000004294967295", 4294967295u},
        {"4294967296", std::nullopt}, {"99999999999999999999999", std::nullopt},
        {"-1", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt},   {"", std::nullopt},
        {"12a", std::nullopt}, {" 12", std::nullopt}, {"1 2", std::nullopt}, {"++1", std::nullopt},
        {"\xd9\xa3", std::nullopt},  // an Arabic-Indic digit three
    };
    for (const Case& c : cases) {
        // Labels a failing expectation with the case's name, since every case shares one loop.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(song_number(c.name), c.number);
    }
}

// Scratch-folder fixture (dir_) with helpers that make empty folders and find which of two entries
// the folder listing puts last.
class Songs : public test_support::ScratchFolder {
protected:
    void folders(const fs::path& in, std::initializer_list<const char*> names) {
        for (const char* n : names) fs::create_directories(in / n);
    }
    // Of two entries, the one the folder listing gives later.
    static fs::path listed_later(const fs::path& folder, const std::string& a, const std::string& b) {
        // The listing order is the file system's own, not sorted, so the winner of a tie is read
        // from the listing rather than assumed.
        fs::path later;
        for (const auto& e : fs::directory_iterator(folder)) {
            const auto name = e.path().filename().string();
            if (name == a || name == b) later = e.path();
        }
        return later;
    }
    // Where midi_kind is expected to find the song archive when dir_ / "Documents" is the
    // documents folder.
    fs::path archive() const { return dir_ / "Documents" / "Ostrevik" / "midi_archive"; }
};

TEST_F(Songs, TheLargestNumberedFolderIsNewest) {
    // Only "3", "12" and "+11" count: "4294967296" overflows, "-1" and "12a" are not numbers, and
    // "99" is a file, so 12 wins although 99 is larger.
    folders(dir_, {"3", "12", "+11", "notes", "4294967296", "-1", "12a"});
    std::ofstream(dir_ / "99") << "a file, not a folder";
    EXPECT_EQ(newest_songs(dir_), dir_ / "12");
}

TEST_F(Songs, EqualNumbersGoToTheOneListedLater) {
    // "12" and "0012" both read as 12, so neither wins by its number.
    folders(dir_, {"3", "12", "0012"});
    EXPECT_EQ(newest_songs(dir_), listed_later(dir_, "12", "0012"));
}

TEST_F(Songs, LinksToFoldersCount) {
    folders(dir_, {"3", "elsewhere"});
    // A link to a folder counts; the dangling link "60" does not, though its number is higher.
    fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "50");
    fs::create_symlink(dir_ / "missing", dir_ / "60");
    EXPECT_EQ(newest_songs(dir_), dir_ / "50");
}

TEST_F(Songs, NoneWithoutNumberedFoldersOrWithoutTheFolder) {
    folders(dir_, {"notes", "x1"});
    EXPECT_EQ(newest_songs(dir_), std::nullopt);
    // A folder that does not exist gives none as well.
    EXPECT_EQ(newest_songs(dir_ / "missing"), std::nullopt);
}

// --- the Open MIDI dialog ---------------------------------------------------

TEST_F(Songs, OpensInTheNewestSongFolderOfTheArchive) {
    // Two levels are searched: the largest numbered year folder under the archive, then the
    // largest numbered folder inside it; "notes" is passed over and the 12/0012 tie is settled by
    // listing order.
    folders(archive(), {"2023", "2024", "notes"});
    folders(archive() / "2024", {"3", "12", "0012"});
    const fs::path newest = listed_later(archive() / "2024", "12", "0012");
    // The last file's folder does not exist, so the archive decides the start. The arguments are
    // the preferred folder, the last file, the documents folder and the current folder, in the
    // order the later tests use.
    const Kind kind = midi_kind(std::nullopt, dir_ / "elsewhere" / "x.mid", dir_ / "Documents", dir_);
    EXPECT_EQ(kind.start_folder, newest);
    // The title names the year folder and the song folder after a fixed prefix.
    EXPECT_EQ(kind.title, "Open MIDI: Ostrevik songs, 2024/" + newest.filename().string());
    EXPECT_EQ(kind.places, std::vector<fs::path>{archive()});
    EXPECT_EQ(kind.filters, midi_filters);
    EXPECT_EQ(kind.client_guid, midi_guid);
}

TEST_F(Songs, ASongFolderWithoutInnerFoldersIsTheStart) {
    folders(archive(), {"2024"});
    const Kind kind = midi_kind(std::nullopt, std::nullopt, dir_ / "Documents", dir_);
    // A year folder with no numbered folders inside is itself the start.
    EXPECT_EQ(kind.start_folder, archive() / "2024");
    EXPECT_EQ(kind.title, "Open MIDI: Ostrevik songs, 2024");
}

TEST_F(Songs, AnArchiveWithoutSongFoldersIsTheStart) {
    folders(archive(), {"notes"});
    const Kind kind = midi_kind(std::nullopt, std::nullopt, dir_ / "Documents", dir_);
    // Without any numbered year folder the archive itself is the start and the title drops the
    // year part.
    EXPECT_EQ(kind.start_folder, archive());
    EXPECT_EQ(kind.title, "Open MIDI: Ostrevik songs");
    EXPECT_EQ(kind.places, std::vector<fs::path>{archive()});
}

TEST_F(Songs, APreferredFolderComesFirst) {
    folders(archive(), {"2024"});
    folders(dir_, {"mine"});
    // A preferred folder outside the archive is the start but gives the plain title; the archive
    // is still offered among the places.
    Kind kind = midi_kind(dir_ / "mine", std::nullopt, dir_ / "Documents", dir_);
    EXPECT_EQ(kind.start_folder, dir_ / "mine");
    EXPECT_EQ(kind.title, "Open MIDI");
    EXPECT_EQ(kind.places, std::vector<fs::path>{archive()});

    // Inside the archive it is still the songs' dialog.
    kind = midi_kind(archive() / "2024", std::nullopt, dir_ / "Documents", dir_);
    EXPECT_EQ(kind.title, "Open MIDI: Ostrevik songs, 2024");

    // A preferred folder that is not there is passed over.
    kind = midi_kind(dir_ / "gone", std::nullopt, dir_ / "Documents", dir_);
    // The start then falls back to the archive's newest song folder.
    EXPECT_EQ(kind.start_folder, archive() / "2024");
}

TEST_F(Songs, WithoutAnArchiveTheLastFilesFolderThenTheCurrentOne) {
    folders(dir_, {"last", "current"});
    // Without an archive under Documents, the last file's folder is the start when it exists, and
    // no places are offered.
    Kind kind = midi_kind(std::nullopt, dir_ / "last" / "song.mid", dir_ / "Documents", dir_ / "current");
    EXPECT_EQ(kind.start_folder, dir_ / "last");
    EXPECT_EQ(kind.title, "Open MIDI");
    EXPECT_TRUE(kind.places.empty());

    kind = midi_kind(std::nullopt, dir_ / "gone" / "song.mid", std::nullopt, dir_ / "current");
    // Here the last file's folder is gone and no documents folder is given, so the current folder
    // is used.
    EXPECT_EQ(kind.start_folder, dir_ / "current");

    kind = midi_kind(std::nullopt, std::nullopt, dir_ / "Documents", dir_ / "current");
    EXPECT_EQ(kind.start_folder, dir_ / "current");
    EXPECT_EQ(kind.title, "Open MIDI");
    EXPECT_TRUE(kind.places.empty());

    kind = midi_kind(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    // With nothing known there is no start folder, so the command leaves out --filename, as in Ask
    // below.
    EXPECT_EQ(kind.start_folder, std::nullopt);
}

// --- file dialog commands and answers ---------------------------------------

TEST(FileCommand, TheWholeVector) {
    // Fields in order: start folder, client GUID, filters, title, places.
    const Kind kind{fs::path("/home/a/Documents/Ostrevik/midi_archive/2024"), midi_guid, midi_filters,
                    "Open MIDI: Ostrevik songs, 2024", {}};
    // The start folder gets a trailing slash so zenity opens inside it; a window id of 0 adds no
    // --attach.
    EXPECT_EQ(file_command(kind, 0),
              (Command{"zenity", "--file-selection", "--title=Open MIDI: Ostrevik songs, 2024",
                       "--filename=/home/a/Documents/Ostrevik/midi_archive/2024/",
                       "--file-filter=MIDI files | *.mid *.midi", "--file-filter=All files | *"}));
    // A nonzero window id is written in decimal after --attach, before --filename. A start folder
    // beginning with "-" stays joined to "--filename=", so zenity never reads it as an option.
    EXPECT_EQ(file_command(picture(fs::path("-pictures")), 0x2a00007),
              (Command{"zenity", "--file-selection", "--title=Choose a picture", "--attach=44040199",
                       "--filename=-pictures/", "--file-filter=Pictures | *.jpg *.jpeg *.png"}));
}

TEST(Ask, TheChosenPathIsTheAnswerAndItsFolderIsRemembered) {
    const Guid guid{1, 2};
    FakeRunner runner;
    // zenity's standard error is not part of the answer; only standard output, its newline
    // trimmed, becomes the path.
    runner.on_run("zenity", Finished{0, "/home/a/Pictures/sea view.jpg\n", "Gtk-Message: no transient parent\n"});
    auto [sender, receiver] = desktop::answer_channel<std::optional<fs::path>>();
    const Kind kind{std::nullopt, guid, {{"Pictures", "*.png"}}, "Choose a picture", {}};
    // Before any answer this kind has no start folder, so no --filename appears.
    EXPECT_EQ(file_command(kind, 0), (Command{"zenity", "--file-selection", "--title=Choose a picture",
                                              "--file-filter=Pictures | *.png"}));
    // ask runs on the calling thread and sends before it returns, so try_receive can take the
    // answer at once.
    ask(kind, 7, sender, runner);
    EXPECT_EQ(receiver.try_receive(), std::optional<std::optional<fs::path>>(fs::path("/home/a/Pictures/sea view.jpg")));
    ASSERT_EQ(runner.calls().size(), 1u);
    // The window id given to ask, 7, is what reaches zenity.
    EXPECT_EQ(runner.calls()[0].command, (Command{"zenity", "--file-selection", "--title=Choose a picture",
                                                  "--attach=7", "--file-filter=Pictures | *.png"}));
    // The next dialog of this kind without a start folder opens where the
    // last file was chosen.
    EXPECT_EQ(file_command(kind, 0)[3], "--filename=/home/a/Pictures/");
}

TEST(Ask, CancelFailureAndAMissingZenityAnswerNone) {
    struct Case {
        const char* what;
        Result<Finished> reply;
    };
    // Exit status 1 is zenity's cancel. That, status 255, a bare newline and a zenity that could
    // not be started must each still send an answer of none, so a waiting receiver is not left
    // empty.
    const Case cases[] = {
        {"cancelled", Finished{1, "", ""}},
        {"failed", Finished{255, "", "cannot open display\n"}},
        {"empty answer", Finished{0, "\n", ""}},
        {"no zenity", Error{"zenity could not be started (No such file or directory)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRunner runner;
        runner.on_run("zenity", c.reply);
        auto [sender, receiver] = desktop::answer_channel<std::optional<fs::path>>();
        ask(picture(std::nullopt), 0, sender, runner);
        const auto answer = receiver.try_receive();
        // The outer optional shows that an answer was sent; the inner one is the empty answer
        // itself.
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, std::nullopt);
    }
}

TEST(OpenBox, AnswersOnceFromItsOwnThread) {
    FakeRunner runner;
    runner.on_run("zenity", Finished{0, "/songs/a.mid\n", ""});
    // open_box runs the dialog on its own thread and returns the receiving end; receive_for bounds
    // the wait so a lost answer fails the test instead of hanging it.
    auto answer = open_box(Kind{fs::path("/songs"), Guid{3, 4}, midi_filters, "Open MIDI", {}}, runner);
    const auto got = answer.receive_for(kHangGuard);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, fs::path("/songs/a.mid"));
    // Taken once: nothing more comes.
    EXPECT_EQ(answer.try_receive(), std::nullopt);
    ASSERT_EQ(runner.calls().size(), 1u);
    EXPECT_EQ(runner.calls()[0].command[1], "--file-selection");
}

TEST(ForegroundWindow, NoneWithoutADisplay) {
    const char* display = std::getenv("DISPLAY");
    // DISPLAY is copied out before unsetenv, which can invalidate the pointer getenv returned; it
    // is put back only when it was set.
    const std::string saved = display ? display : "";
    ::unsetenv("DISPLAY");
    // 0 is the no-window value, for which file_command leaves out --attach.
    EXPECT_EQ(foreground_window(), 0u);
    if (display) ::setenv("DISPLAY", saved.c_str(), 1);
}

// --- colour chooser ---------------------------------------------------------

TEST(Colour, CommandStartsFromTheInitialColour) {
    // Each channel becomes two upper-case hex digits; a nonzero window id adds --attach after the
    // colour.
    EXPECT_EQ(colour_command({10, 11, 255}, 0), (Command{"zenity", "--color-selection", "--color=#0A0BFF"}));
    EXPECT_EQ(colour_command({0, 0, 0}, 99), (Command{"zenity", "--color-selection", "--color=#000000", "--attach=99"}));
}

TEST(Colour, ParsesWhatTheChooserPrints) {
    struct Case {
        const char* text;
        std::optional<Rgb> rgb;
    };
    // Spaces around the numbers are allowed and rgba's alpha is dropped. "#f80" doubles each
    // digit: f gives 255, 8 gives 0x88 = 136, 0 gives 0. The twelve-digit form keeps the first two
    // digits of each group of four: ffff gives 255, 8080 gives 128. Values over 255, negatives,
    // fractions, wrong counts, rgba with three values, an unclosed bracket, five digits, non-hex
    // digits and names are refused.
    const Case cases[] = {
        {"rgb(255,128,0)\n", Rgb{255, 128, 0}},
        {"rgb( 1, 2 , 3 )", Rgb{1, 2, 3}},
        {"rgba(10,20,30,0.5)\n", Rgb{10, 20, 30}},
        {"#FF8000", Rgb{255, 128, 0}},
        {"#ff8000\n", Rgb{255, 128, 0}},
        {"#f80", Rgb{255, 136, 0}},
        {"#ffff80800000", Rgb{255, 128, 0}},
        {"rgb(256,0,0)", std::nullopt},
        {"rgb(-1,0,0)", std::nullopt},
        {"rgb(1,2)", std::nullopt},
        {"rgb(1,2,3,4)", std::nullopt},
        {"rgba(1,2,3)", std::nullopt},
        {"rgb(1,2,3", std::nullopt},
        {"rgb(1.5,2,3)", std::nullopt},
        {"#12345", std::nullopt},
        {"#gg0000", std::nullopt},
        {"red", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_colour(c.text), c.rgb);
    }
}

TEST(Colour, AnswersTheChosenColourOrNone) {
    {
        FakeRunner runner;
        runner.on_run("zenity", Finished{0, "rgb(1,2,3)\n", ""});
        auto answer = colour({9, 9, 9}, runner);
        const auto got = answer.receive_for(kHangGuard);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, (Rgb{1, 2, 3}));
        ASSERT_EQ(runner.calls().size(), 1u);
        // The initial colour 9,9,9 is written as "#090909" in the command.
        EXPECT_EQ(runner.calls()[0].command[2], "--color=#090909");
    }
    // A cancel and a failed start both answer none rather than sending nothing.
    for (const Result<Finished>& reply : {Result<Finished>(Finished{1, "", ""}),
                                           Result<Finished>(Error{"zenity could not be started (No such file)"})}) {
        FakeRunner runner;
        runner.on_run("zenity", reply);
        auto answer = colour({9, 9, 9}, runner);
        const auto got = answer.receive_for(kHangGuard);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, std::nullopt);
    }
}

// --- the answer channel -----------------------------------------------------

TEST(AnswerChannel, TheFirstAnswerIsTakenOnce) {
    auto [sender, receiver] = desktop::answer_channel<int>();
    EXPECT_EQ(receiver.try_receive(), std::nullopt);
    // send reports true only for the first answer; the second is refused and does not replace it.
    EXPECT_TRUE(sender.send(1));
    EXPECT_FALSE(sender.send(2));
    EXPECT_EQ(receiver.try_receive(), 1);
    EXPECT_EQ(receiver.try_receive(), std::nullopt);
}

TEST(AnswerChannel, AnAnswerToNoOneGoesNowhere) {
    auto [sender, receiver] = desktop::answer_channel<std::string>();
    { auto dropped = std::move(receiver); }
    // Sending after the receiver is gone still reports true: the answer is accepted and dropped.
    EXPECT_TRUE(sender.send("late"));
}

}  // namespace
