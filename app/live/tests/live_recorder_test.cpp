// The recorder: arming, the pre-roll of the first second, events in recorded
// frames, the stop tail and its double stop, the silence cut and the idle end.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/live/recorder.hpp"

using namespace corvalune;
using namespace corvalune::live;
using stream::EventKind;

namespace {

// One second here is 48000 frames, so the 96000-sample, 72000 and 24000 figures below are one
// second of stereo, one and a half seconds, and half a second.
constexpr double kRate = 48000;

// The recorder holds the sending end of the channel and the test drains the receiving end through
// take(); the same stats are handed to every call, and total is the frame count stepped so far.
struct Fixture {
    Fixture() {
        auto [tx, rx] = channel<Rec>();
        records = std::move(rx);
        recorder = std::make_unique<Recorder>(kRate, tx);
    }
    // Steps n frames of a constant sound (0: silence).
    void sound(std::uint64_t frames, float level, std::size_t stretch = 1024) {
        // The right channel carries the negated level, so in the interleaved samples of a record
        // even indices are left and odd ones right.
        std::vector<float> l(stretch, level), r(stretch, -level);
        for (std::uint64_t done = 0; done < frames; done += stretch) {
            // The last stretch is shortened to what is left: 4800 frames in stretches of 1024 give
            // four whole stretches, then one of 704.
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(stretch, frames - done));
            recorder->step(std::span(l).first(n), std::span(r).first(n), stats);
            total += n;
        }
    }
    // The frames stepped so far are passed as both times, so an event lands where the sound last
    // stopped.
    void event(EventKind e, std::uint8_t channel = 0) { recorder->event(total, total, channel, e, stats); }
    std::vector<Rec> take() {
        std::vector<Rec> out;
        Rec r;
        while (records.try_receive(r)) out.push_back(std::move(r));
        return out;
    }
    std::uint8_t state() const { return stats.record_state.load(); }

    Stats stats;
    Receiver<Rec> records;
    std::unique_ptr<Recorder> recorder;
    std::uint64_t total = 0;
};

std::vector<Rec> only(const std::vector<Rec>& recs, Rec::Kind k) {
    std::vector<Rec> out;
    for (const Rec& r : recs)
        if (r.kind == k) out.push_back(r);
    return out;
}

}  // namespace

TEST(Recorder, TheFirstNoteBeginsWithOneSecondOfSilenceAndPreRoll) {
    Fixture f;
    f.event(EventKind::sustain(90), 2);
    f.recorder->command({false, 0.0, true}, f.stats);
    EXPECT_EQ(f.state(), kArmed);
    // Sound while armed is kept only as pre-roll and sends nothing until the first note.
    f.sound(14400, 0.25f, 480);  // 0.3 s armed
    EXPECT_TRUE(f.take().empty());
    f.event(EventKind::note_on(60, 90));
    EXPECT_EQ(f.state(), kRecording);
    const auto recs = f.take();
    ASSERT_EQ(recs.size(), 3u);
    ASSERT_EQ(recs[0].kind, Rec::Kind::Begin);
    const auto& s = recs[0].samples;
    // 48000 frames times two channels: the pre-roll is always a whole second.
    ASSERT_EQ(s.size(), 96000u);
    // Only 14400 frames were armed, so the first 48000 - 14400 = 33600 frames are padded with
    // silence.
    EXPECT_TRUE(std::all_of(s.begin(), s.begin() + 2 * 33600, [](float x) { return x == 0.0f; }));
    EXPECT_EQ(s[2 * 33600], 0.25f);
    EXPECT_EQ(s[2 * 33600 + 1], -0.25f);
    EXPECT_EQ(s.back(), -0.25f);
    // The pedal down before the recording is set at its start, then the note
    // lands one second in.
    EXPECT_EQ(recs[1].kind, Rec::Kind::Event);
    EXPECT_EQ(recs[1].time, 0u);
    EXPECT_EQ(recs[1].channel, 2);
    EXPECT_EQ(recs[1].event, EventKind::sustain(90));
    // The note falls right after the one-second pre-roll.
    EXPECT_EQ(recs[2].time, 48000u);
    EXPECT_EQ(recs[2].event, EventKind::note_on(60, 90));

    f.sound(1024, 0.25f);
    const auto audio = f.take();
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].kind, Rec::Kind::Audio);
    // 1024 frames stepped after the start give 2048 interleaved samples.
    EXPECT_EQ(audio[0].samples.size(), 2048u);
    EXPECT_EQ(f.stats.recorded_frames.load(), 48000u + 1024u);
}

TEST(Recorder, APreRollLongerThanASecondKeepsItsNewestSecond) {
    Fixture f;
    f.recorder->command({false, 0.0, true}, f.stats);
    f.sound(48000, 0.0f);
    // Two seconds armed, the louder one last: the front sample being 0.5 shows the older second
    // was dropped.
    f.sound(48000, 0.5f);
    f.event(EventKind::note_on(60, 90));
    const auto begin = only(f.take(), Rec::Kind::Begin);
    ASSERT_EQ(begin.size(), 1u);
    EXPECT_EQ(begin[0].samples.size(), 96000u);
    EXPECT_EQ(begin[0].samples.front(), 0.5f);
}

TEST(Recorder, AStopRecordsAFourSecondTailAndASecondStopEndsAtOnce) {
    Fixture f;
    f.recorder->command({false, 0.0, true}, f.stats);
    f.event(EventKind::note_on(60, 90));
    f.sound(4800, 0.5f, 480);
    f.recorder->command({false, 0.0, false}, f.stats);
    EXPECT_EQ(f.state(), kRecording);
    // Stopped 4800 frames in, the recording runs on for 4 × 48000 frames; 480 short of that it is
    // still recording.
    f.sound(4 * 48000 - 480, 0.5f, 480);
    EXPECT_EQ(f.state(), kRecording);
    f.take();
    f.sound(480, 0.5f, 480);
    EXPECT_EQ(f.state(), kIdle);
    auto ends = only(f.take(), Rec::Kind::End);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].time, 0u);

    f.recorder->command({false, 0.0, true}, f.stats);
    f.event(EventKind::note_on(62, 90));
    f.recorder->command({false, 0.0, false}, f.stats);
    // The second stop, given while the tail runs, ends the recording, and only one End is sent.
    f.recorder->command({false, 0.0, false}, f.stats);
    EXPECT_EQ(f.state(), kIdle);
    ends = only(f.take(), Rec::Kind::End);
    ASSERT_EQ(ends.size(), 1u);
    // A stop while only armed disarms; a start while recording is ignored.
    f.recorder->command({false, 0.0, true}, f.stats);
    f.recorder->command({false, 0.0, false}, f.stats);
    EXPECT_EQ(f.state(), kIdle);
}

TEST(Recorder, ThreeSecondsOfSilenceWithNoKeyHeldEndKeepingOneAndAHalf) {
    Fixture f;
    f.recorder->command({false, 0.0, true}, f.stats);
    f.event(EventKind::note_on(60, 90));
    f.sound(3 * 48000, 0.0f, 480);  // silent, but the key is held
    EXPECT_EQ(f.state(), kRecording);
    f.event(EventKind::note_off(60));
    // After the note-off, 3 × 48000 frames of silence end the recording; 480 frames short of that
    // it still runs.
    f.sound(3 * 48000 - 480, 1e-5f, 480);  // at most 3.2e-5 counts as silence
    EXPECT_EQ(f.state(), kRecording);
    f.take();
    f.sound(480, 0.0f, 480);
    EXPECT_EQ(f.state(), kIdle);
    const auto ends = only(f.take(), Rec::Kind::End);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].time, 72000u);
}

TEST(Recorder, AnIdleLimitEndsOnceNoKeyIsHeldAndNothingWasPlayed) {
    Fixture f;
    // An idle limit of 0.5 s, which is 24000 frames, counted from the last key going up even
    // though sound is still playing.
    f.recorder->command({true, 0.5, true}, f.stats);
    f.event(EventKind::note_on(60, 90));
    f.sound(48000, 0.5f, 480);
    EXPECT_EQ(f.state(), kRecording);  // a key is held
    f.event(EventKind::note_off(60));
    f.sound(24000 - 480, 0.5f, 480);
    EXPECT_EQ(f.state(), kRecording);
    f.sound(480, 0.5f, 480);
    EXPECT_EQ(f.state(), kIdle);
}

TEST(Recorder, OnlyNoteOffsOfHeldKeysAndNoLevelsAreRecorded) {
    Fixture f;
    f.recorder->command({false, 0.0, true}, f.stats);
    f.event(EventKind::note_on(60, 90), 1);
    f.take();
    f.sound(1024, 0.5f);
    f.event(EventKind::note_off(60), 2);  // another channel: not held there
    f.event(EventKind::level_db(-3.0f), 1);
    f.event(EventKind::note_off(60), 17);  // channel 1
    const auto events = only(f.take(), Rec::Kind::Event);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].channel, 1);
    // The note-on marks the end of the one-second pre-roll, and 1024 frames follow before the
    // note-off.
    EXPECT_EQ(events[0].time, 48000u + 1024u);
    EXPECT_FALSE(f.recorder->any_key_held());
}
