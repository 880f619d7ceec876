#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "engine/stream/midi.hpp"
#include "engine/stream/tests/smf_builder.hpp"

using namespace corvalune;
using stream::Event;
using stream::EventKind;
using stream::Kind;
using namespace corvalune::smf_builder;

namespace {

midi::Performance read(const Bytes& bytes, std::optional<std::uint8_t> channel = std::nullopt) {
    Result<midi::Performance> r = midi::parse(bytes, channel);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? std::move(r).value() : midi::Performance{};
}

Bytes load(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

const std::filesystem::path kFixtures = CORVALUNE_FIXTURES;

// Note-ons with no later release of their key on their channel.
std::size_t unreleased(const midi::Performance& p) {
    std::set<std::pair<std::uint8_t, std::uint8_t>> released;
    std::size_t count = 0;
    for (auto e = p.events.rbegin(); e != p.events.rend(); ++e) {
        const auto key = std::make_pair(e->channel, e->kind.key);
        if (e->kind.kind == Kind::NoteOff) released.insert(key);
        if (e->kind.kind == Kind::NoteOn) count += !released.contains(key);
    }
    return count;
}

}  // namespace

TEST(EventKind, PackedLayout) {
    const EventKind on = EventKind::note_on(60, 100);
    std::uint8_t raw[8];
    std::memcpy(raw, &on, 8);
    EXPECT_EQ(raw[0], 0);
    EXPECT_EQ(raw[1], 60);
    EXPECT_EQ(raw[2], 100);

    const EventKind level = EventKind::level_db(-6.0f);
    std::memcpy(raw, &level, 8);
    EXPECT_EQ(raw[0], 5);
    float db = 0.0f;
    std::memcpy(&db, raw + 4, 4);
    EXPECT_EQ(db, -6.0f);

    EXPECT_FALSE(EventKind::sustain(63).down());
    EXPECT_TRUE(EventKind::sustain(64).down());
    EXPECT_EQ(static_cast<int>(EventKind::soft(1).kind), 4);
    EXPECT_EQ(static_cast<int>(EventKind::sostenuto(1).kind), 3);
}

TEST(MidiParse, TempoChangeAppliesToEveryTrackAfterItsTick) {
    // 480 ticks per quarter; the tempo track drops from 120 to 60 BPM at 480.
    // The note at 480 sits before the tempo event in merged order in one
    // track and after it in the other; both are at 0.5 s.
    const Bytes file = smf(480, {
        Track().at(480, {0x90, 60, 90}).tempo(0, 1'000'000).end(),
        Track().at(480, {0x91, 62, 90}).at(480, {0x91, 64, 90}).end(),
    });
    const midi::Performance p = read(file);
    ASSERT_EQ(p.events.size(), 3u);
    EXPECT_EQ(p.events[0].kind, EventKind::note_on(60, 90));
    EXPECT_DOUBLE_EQ(p.events[0].time, 0.5);
    EXPECT_EQ(p.events[1].kind, EventKind::note_on(62, 90));
    EXPECT_EQ(p.events[1].channel, 1);
    EXPECT_DOUBLE_EQ(p.events[1].time, 0.5);
    EXPECT_EQ(p.events[2].kind, EventKind::note_on(64, 90));
    EXPECT_DOUBLE_EQ(p.events[2].time, 1.5);

    // Several tempo changes in a row: each governs only the span after it.
    const Bytes ramp = smf(100, {
        Track().tempo(0, 250'000).tempo(100, 1'000'000).tempo(100, 2'000'000).at(100, {0x90, 60, 1}),
    });
    const midi::Performance q = read(ramp);
    ASSERT_EQ(q.events.size(), 1u);
    EXPECT_DOUBLE_EQ(q.events[0].time, 0.25 + 1.0 + 2.0);
}

TEST(MidiParse, EveryEventAdvancesTheClockInMergedOrder) {
    // At 96 ticks per quarter, 1 × s + 5 × s differs from 6 × s in the last
    // bit. The meta event at tick 1 of the other track, and a message on a
    // filtered-out channel, each split the span in two.
    const double s = 0.5 / 96.0;
    const double split = 1.0 * s + 5.0 * s;
    ASSERT_NE(split, 6.0 * s);

    const Bytes with_meta = smf(96, {Track().at(6, {0x90, 60, 64}), Track().text(1)});
    const midi::Performance p = read(with_meta);
    ASSERT_EQ(p.events.size(), 1u);
    EXPECT_EQ(p.events[0].time, split);

    const Bytes with_other_channel = smf(96, {Track().at(1, {0x93, 60, 64}).at(5, {0x90, 60, 64})});
    const midi::Performance q = read(with_other_channel, 0);
    ASSERT_EQ(q.events.size(), 1u);
    EXPECT_EQ(q.events[0].time, split);

    const Bytes plain = smf(96, {Track().at(6, {0x90, 60, 64})});
    EXPECT_EQ(read(plain).events[0].time, 6.0 * s);
}

TEST(MidiParse, TimecodeTimingIgnoresTempo) {
    // 25 frames per second, 40 ticks per frame: tick 1000 is one second.
    const std::uint16_t division = static_cast<std::uint16_t>((0xE7 << 8) | 40);
    const Bytes file = smf(division, {Track().tempo(0, 2'000'000).at(500, {0x90, 60, 64}).at(500, {0x80, 60, 0})});
    const midi::Performance p = read(file);
    ASSERT_EQ(p.events.size(), 2u);
    EXPECT_DOUBLE_EQ(p.events[0].time, 0.5);
    EXPECT_DOUBLE_EQ(p.events[1].time, 1.0);

    // The drop-frame rate: 30 / 1.001 in single precision, widened.
    ASSERT_EQ(static_cast<double>(30.0f / 1.001f), 29.970027923583984);
    const std::uint16_t drop = static_cast<std::uint16_t>((0xE3 << 8) | 4);
    const midi::Performance d = read(smf(drop, {Track().at(1199, {0x90, 60, 64})}));
    ASSERT_EQ(d.events.size(), 1u);
    EXPECT_EQ(d.events[0].time, 1199.0 * (1.0 / (29.970027923583984 * 4.0)));

    // A malformed tempo event is irrelevant under timecode timing.
    EXPECT_TRUE(midi::parse(smf(division, {Track().at(0, {0xFF, 0x51, 0x01, 0x07})})).ok());
}

TEST(MidiParse, SameTickKeepsTrackOrderThenStoredOrder) {
    const Bytes file = smf(96, {
        Track().at(10, {0x90, 70, 1}).at(0, {0x90, 69, 2}),
        Track().at(10, {0x90, 40, 3}).at(0, {0x80, 70, 0}),
        Track().at(9, {0x90, 50, 4}),
    });
    const midi::Performance p = read(file);
    ASSERT_EQ(p.events.size(), 5u);
    EXPECT_EQ(p.events[0].kind, EventKind::note_on(50, 4));
    EXPECT_EQ(p.events[1].kind, EventKind::note_on(70, 1));
    EXPECT_EQ(p.events[2].kind, EventKind::note_on(69, 2));
    EXPECT_EQ(p.events[3].kind, EventKind::note_on(40, 3));
    EXPECT_EQ(p.events[4].kind, EventKind::note_off(70));
    for (std::size_t i = 1; i < p.events.size(); ++i) EXPECT_EQ(p.events[i].time, p.events[1].time);
}

TEST(MidiParse, MessagesMapToPianoEventsOrCounts) {
    const Bytes file = smf(96, {Track()
                                    .at(0, {0x90, 60, 0})      // velocity 0: note-off
                                    .at(0, {0x90, 20, 90})     // below A0: counted
                                    .at(0, {0x80, 20, 0})      // note-off below A0: dropped
                                    .at(0, {0x90, 110, 0})     // velocity 0 above C8: dropped
                                    .at(0, {0x90, 109, 1})     // above C8: counted
                                    .at(0, {0x90, 21, 127})    // A0
                                    .at(0, {0x80, 108, 64})    // C8 off
                                    .at(0, {0xB2, 64, 127})    // sustain
                                    .at(0, {0xB2, 66, 10})     // sostenuto
                                    .at(0, {0xB2, 67, 64})     // soft
                                    .at(0, {0xB0, 7, 100})     // volume: ignored
                                    .at(0, {0xB0, 123, 0})     // all notes off: ignored
                                    .at(0, {0xE0, 0, 64})      // pitch bend
                                    .at(0, {0xC0, 5})          // program change
                                    .at(0, {0xD0, 5})          // channel pressure
                                    .at(0, {0xA0, 60, 5})      // key pressure
                                    .at(0, {0xF0, 0x02, 0x7E, 0xF7})  // sysex: passed over
                                    .at(0, {0xF7, 0x01, 0x00})        // escape: passed over
                                    .end()});
    const midi::Performance p = read(file);
    const std::vector<EventKind> expected = {
        EventKind::note_off(60), EventKind::note_on(21, 127), EventKind::note_off(108),
        EventKind::sustain(127), EventKind::sostenuto(10),   EventKind::soft(64),
    };
    ASSERT_EQ(p.events.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(p.events[i].kind, expected[i]) << i;
    EXPECT_EQ(p.events[3].channel, 2);
    EXPECT_EQ(p.out_of_range, 2u);
    EXPECT_EQ(p.ignored, 6u);
}

TEST(MidiParse, ChannelFilterKeepsOneChannelAndCountsNoOther) {
    const Bytes file = smf(96, {Track()
                                    .at(0, {0x99, 60, 80})
                                    .at(0, {0x90, 61, 80})
                                    .at(0, {0x90, 10, 80})   // other channel, out of range
                                    .at(0, {0xB0, 7, 80})    // other channel, ignored kind
                                    .at(0, {0xB9, 7, 80})    // channel 9, ignored kind
                                    .at(0, {0x99, 10, 80})   // channel 9, out of range
                                    .at(5, {0xB9, 64, 0})}); // channel 9 pedal
    const midi::Performance p = read(file, 9);
    ASSERT_EQ(p.events.size(), 2u);
    EXPECT_EQ(p.events[0].kind, EventKind::note_on(60, 80));
    EXPECT_EQ(p.events[1].kind, EventKind::sustain(0));
    for (const Event& e : p.events) EXPECT_EQ(e.channel, 9);
    EXPECT_EQ(p.ignored, 1u);
    EXPECT_EQ(p.out_of_range, 1u);

    const midi::Performance all = read(file);
    EXPECT_EQ(all.events.size(), 3u);
    EXPECT_EQ(all.ignored, 2u);
    EXPECT_EQ(all.out_of_range, 2u);
}

TEST(MidiParse, FilesWithoutChannelMessagesAreEmpty) {
    for (const Bytes& file : {smf(96, {}, 0), smf(96, {Track(), Track()}),
                              smf(96, {Track().text(0).tempo(10, 400'000).end(5), Track().end()})}) {
        const midi::Performance p = read(file);
        EXPECT_TRUE(p.events.empty());
        EXPECT_EQ(p.ignored, 0u);
        EXPECT_EQ(p.out_of_range, 0u);
    }
}

TEST(MidiParse, ToleratedDeviationsFromTheStandard) {
    // Running status across a meta and a sysex event; a system real-time byte
    // and a time-code message inside a track; no end-of-track event; a chunk
    // that is not a track; a header longer than six bytes; trailing bytes.
    Bytes header;
    put_be(header, 1, 2);
    put_be(header, 2, 2);
    put_be(header, 96, 2);
    header.push_back(0xAB);  // extra header byte
    Bytes file = chunk("MThd", header);
    const Bytes alien = chunk("XYZW", {1, 2, 3});
    file.insert(file.end(), alien.begin(), alien.end());
    const Track t = Track()
                        .at(0, {0x90, 60, 64})
                        .text(1)
                        .at(0, {61, 64})
                        .at(0, {0xF0, 0x01, 0xF7})
                        .at(0, {62, 64})
                        .at(0, {0xF8})
                        .at(0, {0xF1, 0x10})
                        .at(0, {63, 0});
    const Bytes c = chunk("MTrk", t.bytes());
    file.insert(file.end(), c.begin(), c.end());
    const Bytes c2 = chunk("MTrk", Track().at(3, {0x90, 70, 1}).end().at(0, {0x90, 71, 1}).bytes());
    file.insert(file.end(), c2.begin(), c2.end());
    file.push_back(0x1A);  // padding after the declared tracks

    const midi::Performance p = read(file);
    ASSERT_EQ(p.events.size(), 6u);
    EXPECT_EQ(p.events[1].kind, EventKind::note_on(61, 64));
    EXPECT_EQ(p.events[2].kind, EventKind::note_on(62, 64));
    EXPECT_EQ(p.events[3].kind, EventKind::note_off(63));
    EXPECT_EQ(p.events[4].kind, EventKind::note_on(70, 1));
    EXPECT_EQ(p.events[5].kind, EventKind::note_on(71, 1));  // read after the early end of track
}

// A roll transcription's way of ending: the melody track ends early, and its
// last releases and pedal lift follow the marker, before a second one. With
// `early` false, the same track with its one marker at the end.
Bytes roll_ending(bool early) {
    Track melody;
    melody.at(0, {0x90, 60, 70}).at(0, {0x90, 64, 70}).at(0, {0xB0, 64, 127}).at(240, {0x80, 60, 0}).at(0, {0x90, 67, 80});
    if (early) melody.end(0);
    melody.at(240, {0x80, 64, 0})   // after the first marker
        .at(0, {0x90, 67, 0})       // velocity 0: a release
        .at(480, {0xB0, 64, 0})
        .at(0, {0xB0, 7, 100})      // counted as usual
        .end(0);
    return smf(480, {Track().tempo(0, 500'000).end(), melody});
}

TEST(MidiParse, EventsAfterAnEarlyEndOfTrackAreTaken) {
    const midi::Performance p = read(roll_ending(true));
    const std::vector<Event> expected = {
        {EventKind::note_on(60, 70), 0.0, 0},  {EventKind::note_on(64, 70), 0.0, 0},
        {EventKind::sustain(127), 0.0, 0},     {EventKind::note_off(60), 0.25, 0},
        {EventKind::note_on(67, 80), 0.25, 0}, {EventKind::note_off(64), 0.5, 0},
        {EventKind::note_off(67), 0.5, 0},     {EventKind::sustain(0), 1.0, 0},
    };
    ASSERT_EQ(p.events.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(p.events[i].kind, expected[i].kind) << i;
        EXPECT_DOUBLE_EQ(p.events[i].time, expected[i].time) << i;
    }
    EXPECT_EQ(p.ignored, 1u);
    EXPECT_EQ(unreleased(p), 0u);

    // A marker at the very end changes nothing: the same events as without
    // the early one.
    const midi::Performance q = read(roll_ending(false));
    ASSERT_EQ(q.events.size(), p.events.size());
    for (std::size_t i = 0; i < q.events.size(); ++i) {
        EXPECT_EQ(q.events[i].kind, p.events[i].kind) << i;
        EXPECT_EQ(q.events[i].time, p.events[i].time) << i;
    }
}

TEST(MidiParse, WhatFollowsAMarkerButDoesNotReadIsLeftOut) {
    // After the marker: zero padding, a cut-off event, a data byte that
    // would need the running status from before the marker, a count that
    // the failed tail must not leave behind. The file reads as if the track
    // ended at the marker; a fault before any marker still fails it.
    const Track head = Track().at(0, {0x90, 60, 70}).at(10, {0x90, 62, 70});
    const std::vector<Bytes> tails = {
        {0x00, 0x00, 0x00, 0x00},
        {0x00, 0x80, 60},
        {0x00, 61, 0},
        {0x00, 0xB0, 7, 100, 0x00, 0xC0, 0x80},
        {0x05, 0x80, 60, 0, 0x00, 0x90, 20, 90, 0x81},
    };
    for (const Bytes& tail : tails) {
        const midi::Performance p = read(smf(96, {Track(head).end(5).raw(tail)}));
        ASSERT_EQ(p.events.size(), 2u);
        EXPECT_EQ(p.events[1].kind, EventKind::note_on(62, 70));
        EXPECT_EQ(p.ignored, 0u);
        EXPECT_EQ(p.out_of_range, 0u);
    }
    // A second marker keeps what read up to it.
    const midi::Performance p = read(smf(96, {Track(head).end(0).at(5, {0x80, 60, 0}).end(0).raw({0x00, 0x90})}));
    ASSERT_EQ(p.events.size(), 3u);
    EXPECT_EQ(p.events[2].kind, EventKind::note_off(60));
}

TEST(MidiParse, TempoOfZeroIsIgnoredAndCounted) {
    // 120 beats per minute, then a tempo of 0 at tick 480: the rate stays, so
    // tick 960 is at one second, and the event counts as ignored.
    const Bytes file = smf(480, {Track()
                                     .at(0, {0x90, 60, 64})
                                     .tempo(480, 0)
                                     .at(0, {0x80, 60, 0})
                                     .at(480, {0x90, 62, 64})
                                     .tempo(0, 1'000'000)
                                     .at(480, {0x80, 62, 0})});
    const midi::Performance p = read(file);
    ASSERT_EQ(p.events.size(), 4u);
    EXPECT_DOUBLE_EQ(p.events[1].time, 0.5);
    EXPECT_DOUBLE_EQ(p.events[2].time, 1.0);
    EXPECT_DOUBLE_EQ(p.events[3].time, 2.0);  // a later tempo still applies
    EXPECT_EQ(p.ignored, 1u);
    // Counted whatever channel is asked for: it would move every channel.
    EXPECT_EQ(read(file, 5).ignored, 1u);

    // Under timecode timing tempo events change nothing, 0 included, and
    // are not counted.
    const std::uint16_t timecode = static_cast<std::uint16_t>((0xE7 << 8) | 40);
    const midi::Performance t = read(smf(timecode, {Track().tempo(0, 0).at(1000, {0x90, 60, 64})}));
    ASSERT_EQ(t.events.size(), 1u);
    EXPECT_DOUBLE_EQ(t.events[0].time, 1.0);
    EXPECT_EQ(t.ignored, 0u);
}

TEST(MidiParse, UnreadableFilesFailWithAReason) {
    const Bytes good = smf(96, {Track().at(0, {0x90, 60, 64}).end()});
    auto with_header = [](std::uint16_t format, std::uint16_t division) {
        return smf(division, {Track().end()}, format);
    };
    auto with_track = [](const Bytes& body) {
        Bytes f = smf(96, {}, 0);
        f[11] = 1;
        const Bytes c = chunk("MTrk", body);
        f.insert(f.end(), c.begin(), c.end());
        return f;
    };
    Bytes long_track = good;
    long_track[21] += 1;  // the track declares one byte more than there is

    struct Case {
        const char* name;
        Bytes bytes;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"empty", {}, "empty"},
        {"not MIDI", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 4, 'W', 'A', 'V', 'E'}, "MThd"},
        {"truncated header", Bytes(good.begin(), good.begin() + 10), "header"},
        {"header of 4 bytes", Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 4, 0, 0, 0, 1}, "at least 6"},
        {"format 3", with_header(3, 96), "format 3"},
        {"0 ticks per quarter", with_header(1, 0), "0 ticks per quarter note"},
        {"unknown timecode rate", with_header(1, 0xE9'28), "unknown timecode rate of 23"},
        {"0 ticks per frame", with_header(1, 0xE7'00), "0 ticks per timecode frame"},
        {"track longer than file", long_track, "track 1 declares 9 bytes but only 8 remain"},
        {"note cut short", with_track({0x00, 0x90, 60}), "ends inside an event"},
        {"delta cut short", with_track({0x00, 0x90, 60, 1, 0x81}), "ends inside an event"},
        {"status cut short", with_track({0x00, 0xFF}), "ends inside an event"},
        {"five-byte quantity", with_track({0x81, 0x81, 0x81, 0x81, 0x01, 0x90, 60, 1}), "longer than 4 bytes"},
        {"meta past track", with_track({0x00, 0xFF, 0x01, 0x05, 'a'}), "runs past the end"},
        {"sysex past track", with_track({0x00, 0xF0, 0x7F}), "runs past the end"},
        {"data without status", with_track({0x00, 60, 64}), "without a running status"},
        {"status in data", with_track({0x00, 0x90, 60, 0x80}), "status byte where a data byte belongs"},
        {"short tempo", with_track({0x00, 0xFF, 0x51, 0x02, 0x07, 0xA1}), "tempo event of 2 bytes"},
    };
    for (const Case& c : cases) {
        const Result<midi::Performance> r = midi::parse(c.bytes);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().rfind("invalid MIDI file: ", 0), 0u) << c.name << ": " << r.error();
        EXPECT_NE(r.error().find(c.reason), std::string::npos) << c.name << ": " << r.error();
    }
}

TEST(MidiParse, EveryPrefixOfAFileReadsOrFailsCleanly) {
    const Bytes file = load(kFixtures / "edge" / "test-vlq-4-byte.mid");
    ASSERT_FALSE(file.empty());
    for (std::size_t n = 0; n < file.size(); ++n) {
        const Result<midi::Performance> r = midi::parse(std::span(file.data(), n));
        if (!r.ok()) {
            EXPECT_EQ(r.error().rfind("invalid MIDI file: ", 0), 0u) << n;
        }
    }
}

TEST(MidiFixtures, EdgeFilesReadOrFailWithAMessage) {
    std::size_t read_count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kFixtures / "edge")) {
        if (entry.path().extension() == ".md") continue;
        const Result<midi::Performance> r = midi::parse(load(entry.path()));
        if (!r.ok()) {
            EXPECT_EQ(r.error().rfind("invalid MIDI file: ", 0), 0u) << entry.path() << ": " << r.error();
            continue;
        }
        ++read_count;
        EXPECT_TRUE(std::is_sorted(r->events.begin(), r->events.end(),
                                   [](const Event& a, const Event& b) { return a.time < b.time; }))
            << entry.path();
    }
    EXPECT_GT(read_count, 60u);

    // The C major scale in its variants: eight notes, half a second each.
    for (const char* name : {"test-c-major-scale.mid", "test-running-status-metaevent.mid",
                             "test-running-status-sysex.mid", "test-vlq-4-byte.mid",
                             "test-non-midi-track.mid", "test-illegal-message-all.mid",
                             "test-corrupt-file-extra-byte.mid"}) {
        const midi::Performance p = read(load(kFixtures / "edge" / name));
        ASSERT_EQ(p.events.size(), 16u) << name;
        EXPECT_EQ(p.events[0].kind, EventKind::note_on(60, 127)) << name;
        EXPECT_EQ(p.events[15].kind, EventKind::note_off(72)) << name;
        EXPECT_DOUBLE_EQ(p.events[15].time, 4.0) << name;
    }
    EXPECT_FALSE(midi::parse(load(kFixtures / "edge" / "test-corrupt-file-missing-byte.mid")).ok());
    EXPECT_FALSE(midi::parse(load(kFixtures / "edge" / "test-not-a-midi-file.mid")).ok());
}

TEST(MidiFixtures, MusicFilesReadAsPianoPerformances) {
    struct Piece {
        const char* name;
        double min_seconds, max_seconds;
    };
    for (const Piece& piece : {Piece{"dx555xv9093.mid", 480, 720}, Piece{"gc795vb4435.mid", 240, 420},
                               Piece{"vs167qc5364.mid", 240, 420}, Piece{"wq296df7434.mid", 50, 120}}) {
        const midi::Performance p = read(load(kFixtures / "music" / piece.name));
        ASSERT_FALSE(p.events.empty()) << piece.name;
        std::size_t ons = 0, offs = 0, pedals = 0;
        for (const Event& e : p.events) {
            ons += e.kind.kind == Kind::NoteOn;
            offs += e.kind.kind == Kind::NoteOff;
            pedals += e.kind.is_pedal();
        }
        EXPECT_GT(ons, 500u) << piece.name;
        EXPECT_EQ(ons, offs) << piece.name;
        EXPECT_EQ(unreleased(p), 0u) << piece.name;
        EXPECT_GT(pedals, 10u) << piece.name;
        EXPECT_EQ(p.out_of_range, 0u) << piece.name;
        EXPECT_GT(p.events.back().time, piece.min_seconds) << piece.name;
        EXPECT_LT(p.events.back().time, piece.max_seconds) << piece.name;
    }
}

TEST(MidiListing, KeepsEveryEventWithItsTrackAndTick) {
    const Bytes file = smf(480, {Track().tempo(0, 600000).text(10).end(5),
                                 Track()
                                     .at(0, {0x91, 10, 90})  // a key off the keyboard
                                     .at(20, {0xB1, 7, 100})
                                     .at(0, {0xE1, 0, 64})
                                     .at(5, {0x81, 10, 0})
                                     .end()});
    const Result<midi::Listing> r = midi::read_events(file);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->per_quarter, 480);
    using F = midi::FileEvent;
    struct Want {
        std::uint64_t tick;
        std::uint32_t track;
        std::uint8_t status, data1, data2;
        std::uint32_t tempo;
    };
    const std::vector<Want> want = {
        {0, 0, F::kTempo, 0, 0, 600000}, {10, 0, F::kOther, 0, 0, 0}, {15, 0, F::kOther, 0, 0, 0},
        {0, 1, 0x91, 10, 90, 0},         {20, 1, 0xB1, 7, 100, 0},    {20, 1, 0xE1, 0, 64, 0},
        {25, 1, 0x81, 10, 0, 0},         {25, 1, F::kOther, 0, 0, 0},
    };
    ASSERT_EQ(r->events.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        const F& e = r->events[i];
        EXPECT_EQ(e.tick, want[i].tick) << i;
        EXPECT_EQ(e.track, want[i].track) << i;
        EXPECT_EQ(e.status, want[i].status) << i;
        EXPECT_EQ(e.data1, want[i].data1) << i;
        EXPECT_EQ(e.data2, want[i].data2) << i;
        EXPECT_EQ(e.tempo, want[i].tempo) << i;
    }

    // Timecode timing: no ticks per quarter note, and tempo events are plain events.
    const Result<midi::Listing> timecode = midi::read_events(smf(0xE728, {Track().tempo(0, 600000).end()}));
    ASSERT_TRUE(timecode.ok()) << timecode.error();
    EXPECT_EQ(timecode->per_quarter, 0);
    ASSERT_EQ(timecode->events.size(), 2u);
    EXPECT_EQ(timecode->events[0].status, F::kOther);
}

TEST(MidiListing, FollowsThePerformanceOnMarkersAndTempoZero) {
    using F = midi::FileEvent;
    // The events after an early end-of-track marker are listed; a tempo of 0
    // is listed as an ordinary event, so that no reader applies it.
    const Result<midi::Listing> roll = midi::read_events(roll_ending(true));
    ASSERT_TRUE(roll.ok()) << roll.error();
    std::size_t releases = 0;
    for (const F& e : roll->events) releases += (e.status & 0xF0) == 0x80 || ((e.status & 0xF0) == 0x90 && e.data2 == 0);
    EXPECT_EQ(releases, 3u);
    EXPECT_EQ(roll->events.back().tick, 960u);

    const Result<midi::Listing> zero = midi::read_events(smf(480, {Track().tempo(0, 0).tempo(10, 400'000).end()}));
    ASSERT_TRUE(zero.ok()) << zero.error();
    ASSERT_EQ(zero->events.size(), 3u);
    EXPECT_EQ(zero->events[0].status, F::kOther);
    EXPECT_EQ(zero->events[1].status, F::kTempo);
    EXPECT_EQ(zero->events[1].tempo, 400'000u);
}

TEST(MidiListing, ReadsExactlyTheFilesThePerformanceReads) {
    // One reader beneath both: the same files fail, with the same reason.
    std::vector<Bytes> files;
    for (const auto& entry : std::filesystem::directory_iterator(kFixtures / "edge"))
        if (entry.path().extension() != ".md") files.push_back(load(entry.path()));
    const Bytes whole = load(kFixtures / "edge" / "test-vlq-4-byte.mid");
    for (std::size_t n = 0; n < whole.size(); ++n) files.emplace_back(whole.begin(), whole.begin() + n);
    for (const Bytes& file : files) {
        const Result<midi::Performance> p = midi::parse(file);
        const Result<midi::Listing> l = midi::read_events(file);
        ASSERT_EQ(p.ok(), l.ok()) << (p.ok() ? l.error() : p.error());
        if (!p.ok()) {
            EXPECT_EQ(p.error(), "invalid MIDI file: " + l.error());
        }
    }
}
