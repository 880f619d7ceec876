#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/video/song.hpp"
#include "engine/stream/midi.hpp"
#include "engine/stream/tests/smf_builder.hpp"

using namespace corvalune;
using namespace corvalune::smf_builder;
using video::Note;
using video::Song;

namespace {

Song read(const Bytes& bytes) {
    Result<Song> r = Song::read(bytes);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? std::move(r).value() : Song{};
}

Bytes load(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void expect_note(const Note& n, double start, double end, int key, int channel, int velocity) {
    EXPECT_DOUBLE_EQ(n.start, start);
    EXPECT_DOUBLE_EQ(n.end, end);
    EXPECT_EQ(n.key, key);
    EXPECT_EQ(n.channel, channel);
    EXPECT_EQ(n.velocity, velocity);
}

}  // namespace

TEST(SongRead, TempoChangesAnchorTheTimesAfterThem) {
    // q = 480 at the starting 120 beats per minute: tick 960 is 1 s. The new
    // tempo of 250,000 µs applies from there on: tick 1440 is 1.25 s.
    const Song s = read(smf(480, {Track()
                                      .at(0, {0x90, 60, 100})
                                      .tempo(960, 250000)
                                      .at(0, {0x80, 60, 0})
                                      .at(0, {0x90, 62, 90})
                                      .at(480, {0x80, 62, 0})
                                      .end()}));
    ASSERT_EQ(s.notes.size(), 2u);
    expect_note(s.notes[0], 0.0, 1.0, 60, 0, 100);
    expect_note(s.notes[1], 1.0, 1.25, 62, 0, 90);
    EXPECT_DOUBLE_EQ(s.length, 1.25);
    EXPECT_EQ(s.low, 21);
    EXPECT_EQ(s.high, 108);

    // A tempo change in one track times the events of every track.
    const Song two = read(smf(96, {Track().tempo(96, 1000000).end(),
                                   Track().at(192, {0x90, 40, 1}).at(96, {0x80, 40, 0}).end()}));
    ASSERT_EQ(two.notes.size(), 1u);
    expect_note(two.notes[0], 1.5, 2.5, 40, 0, 1);
}

TEST(SongRead, SameTickEventsGoTrackByTrackThenInFileOrder) {
    // At tick 480 track 0's note-off comes before track 1's note-on of the
    // same key: two notes, not one replaced note.
    const Song tracks = read(smf(480, {Track().at(0, {0x90, 60, 80}).at(480, {0x80, 60, 0}).end(),
                                       Track().at(480, {0x90, 60, 70}).at(480, {0x80, 60, 0}).end()}));
    ASSERT_EQ(tracks.notes.size(), 2u);
    expect_note(tracks.notes[0], 0.0, 0.5, 60, 0, 80);
    expect_note(tracks.notes[1], 0.5, 1.0, 60, 0, 70);

    // Within a track the file's order holds: an on then an off at one tick is
    // a note of no length; an off then an on leaves the key open.
    const Song order = read(smf(480, {Track()
                                          .at(0, {0x90, 50, 60})
                                          .at(0, {0x80, 50, 0})
                                          .at(0, {0x80, 51, 0})
                                          .at(0, {0x90, 51, 60})
                                          .end(480)}));
    ASSERT_EQ(order.notes.size(), 1u);
    expect_note(order.notes[0], 0.0, 0.0, 50, 0, 60);
    EXPECT_DOUBLE_EQ(order.length, 0.5);
}

TEST(SongRead, PairingRulesAbsorbMalformedNotes) {
    const Song s = read(smf(480, {Track()
                                      .at(0, {0x90, 60, 100})
                                      .at(240, {0x90, 60, 50})  // replaces the first: no note from it
                                      .at(240, {0x80, 60, 0})   // ends the second
                                      .at(0, {0x80, 61, 0})     // nothing to end
                                      .at(0, {0x93, 61, 40})    // channel 4
                                      .at(0, {0xB3, 64, 127})   // pedals only advance the time
                                      .at(480, {0x93, 61, 0})   // velocity 0 ends a note
                                      .at(0, {0x90, 5, 30})     // a key off the keyboard stays
                                      .at(0, {0x90, 70, 30})    // never released
                                      .at(480, {0x80, 5, 0})
                                      .end(960)}));
    ASSERT_EQ(s.notes.size(), 3u);
    expect_note(s.notes[0], 0.25, 0.5, 60, 0, 50);
    expect_note(s.notes[1], 0.5, 1.0, 61, 3, 40);
    expect_note(s.notes[2], 1.0, 1.5, 5, 0, 30);
    // The end-of-track event lies a second after the last note-off.
    EXPECT_DOUBLE_EQ(s.length, 2.5);
    EXPECT_FALSE(s.hands);
}

TEST(SongRead, NotesComeInNoteOnOrder) {
    // B starts after A but ends first; the list follows the note-ons.
    const Song s = read(smf(480, {Track()
                                      .at(0, {0x90, 60, 10})
                                      .at(480, {0x91, 64, 20})
                                      .at(480, {0x81, 64, 0})
                                      .at(480, {0x80, 60, 0})
                                      .end()}));
    ASSERT_EQ(s.notes.size(), 2u);
    EXPECT_EQ(s.notes[0].key, 60);
    EXPECT_EQ(s.notes[1].key, 64);
}

TEST(SongRead, HandsFollowChannelsElevenToThirteen) {
    const auto with_channel = [](std::uint8_t channel) {
        return read(smf(480, {Track()
                                  .at(0, {0x90, 60, 10})
                                  .at(10, {0x80, 60, 0})
                                  .at(0, {static_cast<std::uint8_t>(0x90 | channel), 62, 10})
                                  .at(10, {static_cast<std::uint8_t>(0x80 | channel), 62, 0})
                                  .end()}))
            .hands;
    };
    EXPECT_FALSE(with_channel(0));
    EXPECT_FALSE(with_channel(9));
    EXPECT_TRUE(with_channel(10));
    EXPECT_TRUE(with_channel(11));
    EXPECT_TRUE(with_channel(12));
    EXPECT_FALSE(with_channel(13));
    // An unfinished note on a hand channel makes no note and sets nothing.
    EXPECT_FALSE(read(smf(480, {Track().at(0, {0x9A, 60, 10}).end(480)})).hands);
}

TEST(SongRead, EmptyAndUnreadableFiles) {
    const Song empty = read(smf(480, {Track()}));
    EXPECT_TRUE(empty.notes.empty());
    EXPECT_EQ(empty.length, 0.0);

    const Result<Song> broken = Song::read(Bytes{'M', 'T', 'h', 'd'});
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error(), "This isn't a MIDI file that can be read (the header chunk is cut short).");

    const Result<Song> film =
        Song::read(smf(0xE728, {Track().at(0, {0x90, 60, 10}).at(10, {0x80, 60, 0}).end()}));
    ASSERT_FALSE(film.ok());
    EXPECT_EQ(film.error(),
              "This MIDI file counts its time in film frames (SMPTE), which Make video doesn't read.");
}

TEST(SongRead, FixturesMatchThePerformanceReader) {
    const std::filesystem::path fixtures = CORVALUNE_FIXTURES;
    // The C major scale: eight notes of half a second.
    const Song scale = read(load(fixtures / "edge" / "test-c-major-scale.mid"));
    ASSERT_EQ(scale.notes.size(), 8u);
    expect_note(scale.notes[0], 0.0, 0.5, 60, 0, 127);
    expect_note(scale.notes[7], 3.5, 4.0, 72, 0, 127);

    // Real songs: every piano note the sound plays is a picture note, and the
    // song's times agree with the sound's to well within a frame.
    for (const char* name : {"dx555xv9093.mid", "wq296df7434.mid"}) {
        const Bytes bytes = load(fixtures / "music" / name);
        const Song song = read(bytes);
        const Result<midi::Performance> p = midi::parse(bytes);
        ASSERT_TRUE(p.ok()) << name;
        std::size_t ons = 0;
        double first = -1.0;
        for (const stream::Event& e : p->events) {
            if (e.kind.kind != stream::Kind::NoteOn) continue;
            if (first < 0.0) first = e.time;
            ++ons;
        }
        EXPECT_EQ(song.notes.size(), ons) << name;
        ASSERT_FALSE(song.notes.empty()) << name;
        EXPECT_NEAR(song.notes.front().start, first, 1e-9) << name;
        EXPECT_GE(song.length, p->events.back().time - 1e-9) << name;
        for (const Note& n : song.notes) EXPECT_LE(n.start, n.end) << name;
    }
}

TEST(SongTitle, FromTheFileName) {
    struct Case {
        const char* path;
        const char* title;
    };
    const Case cases[] = {
        {"/music/my__song  live.mid", "my song live"},
        {"/music/_Étude_in_ß_.midi", "Étude in ß"},
        {"a.b.mid", "a.b"},
        {"/music/.mid", ".mid"},
        {"/music/..", ".."},
        {"/", ""},
        {"/music/", ""},
        {"no extension", "no extension"},
        {"tab\there\xE3\x80\x80ideographic.mid", "tab here ideographic"},  // any Unicode white space
        {"bad\xFF_byte.mid", "bad\xEF\xBF\xBD byte"},                        // replaced, not dropped
    };
    for (const Case& c : cases) EXPECT_EQ(video::song::title_of(c.path), c.title) << c.path;
}

TEST(MidiRefused, LocalMidiFilesByTheirWholePath) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("corvalune_midi_refused_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (const char* name : {"X.MID", "x.Midi", "song.txt", "mid", ".mid"}) std::ofstream(dir / name) << "MThd";
    fs::create_directories(dir / "folder.mid");

    EXPECT_EQ(video::make::midi_refused(dir / "X.MID", "the Player"), std::nullopt);
    EXPECT_EQ(video::make::midi_refused(dir / "x.Midi", "the Player"), std::nullopt);
    const auto refused = [&](const fs::path& p) {
        return "That isn't a MIDI file the Player can open: " + p.string() + ".";
    };
    // Missing, a folder, another extension, no extension, only a leading dot.
    for (const char* name : {"x.mid", "folder.mid", "song.txt", "mid", ".mid"}) {
        EXPECT_EQ(video::make::midi_refused(dir / name, "the Player"), refused(dir / name)) << name;
    }
    EXPECT_EQ(video::make::midi_refused("songs/x.mid", "the Player"),
              "The MIDI file x.mid must be named by its whole path on this PC.");
    fs::remove_all(dir);
}
