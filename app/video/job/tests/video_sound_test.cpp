// The video's sound track: its exact length, the fade at its end, its level,
// the dither, the touch curve, progress and cancelling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/video/job/sound.hpp"
#include "engine/dsp/loudness.hpp"
#include "engine/params/params.hpp"
#include "engine/stream/midi.hpp"
#include "engine/stream/synth_engine.hpp"
#include "engine/stream/tests/layer_probe.hpp"
#include "engine/stream/tests/smf_builder.hpp"

using namespace corvalune;
using namespace corvalune::video;
using namespace corvalune::smf_builder;

namespace {

// Notes one beat apart at 120 bpm (480 ticks a beat), each held half a beat.
Bytes song(int notes, std::uint8_t velocity = 90) {
    Track t;
    t.text(0);
    for (int i = 0; i < notes; ++i) {
        const auto key = static_cast<std::uint8_t>(60 + (i * 5) % 24);
        t.at(i == 0 ? 0 : 240, {0x90, key, velocity});
        t.at(240, {0x80, key, 0});
    }
    t.end();
    return smf(480, {t});
}

// A builder of probe engines that play a steady pattern (left, and right at
// half its level), whatever the notes.
EngineBuilder probe(stream::probe::Config config = {.level = 0.3f, .pattern = true}) {
    return [config](double) -> Result<std::unique_ptr<stream::Engine>> {
        return std::unique_ptr<stream::Engine>(
            std::make_unique<stream::probe::Probe>(config, std::make_shared<stream::probe::Log>()));
    };
}

// An engine that plays a steady 440 Hz tone (right at half the left's
// level) whatever it is given: a signal whose loudness and peaks the
// levelling treats alike everywhere, so the fade's shape shows through.
class Tone final : public stream::Engine {
public:
    explicit Tone(float level) : level_(level) {}
    void event(std::size_t, stream::EventKind) override {}
    void process(std::span<float> left, std::span<float> right) override { render(left, right, stream::kBlock); }
    bool pieces() override { return false; }
    void process_piece(std::span<float> left, std::span<float> right) override {
        render(left, right, std::min(left.size(), stream::kBlock));
    }
    bool idle() const override { return false; }
    std::size_t active_voices() const override { return 1; }
    void prefetch(std::uint8_t, std::uint8_t) override {}
    stream::Parts take_parts() override { return {}; }
    stream::Parts last_piece() const override { return {}; }

private:
    void render(std::span<float> left, std::span<float> right, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i, ++frame_) {
            const double phase = static_cast<double>(frame_ % 48000) * 440.0 / 48000.0;
            left[i] = level_ * static_cast<float>(std::sin(2.0 * 3.14159265358979323846 * phase));
            right[i] = 0.5f * left[i];
        }
    }
    float level_;
    std::uint64_t frame_ = 0;
};

EngineBuilder tone(float level) {
    return [level](double) -> Result<std::unique_ptr<stream::Engine>> {
        return std::unique_ptr<stream::Engine>(std::make_unique<Tone>(level));
    };
}

std::vector<float> channel(const std::vector<std::int16_t>& samples, int side) {
    std::vector<float> out;
    for (std::size_t i = side; i < samples.size(); i += 2) out.push_back(samples[i] / 32767.0f);
    return out;
}

}  // namespace

TEST(VideoSound, ExactlyAsLongAsTheVideoAndFadedToItsEnd) {
    struct Case {
        const char* what;
        int notes;
        double seconds;
    };
    // The song's last note-off at 1.75 s: a video longer than the song is
    // padded, a shorter one (a file whose events run past the video) cut.
    for (const Case c : {Case{"longer", 4, 5.5}, Case{"shorter", 4, 1.25}, Case{"no notes", 0, 0.5}}) {
        SCOPED_TRACE(c.what);
        Watch watch;
        const Result<make::Sound> s = make::sound(tone(0.2f), song(c.notes), std::nullopt, c.seconds, watch);
        ASSERT_TRUE(s.ok()) << s.error();
        const auto n = static_cast<std::size_t>(std::lround(c.seconds * 48000));
        ASSERT_EQ(s->samples.size(), 2 * n);
        EXPECT_EQ(watch.per_mille.load(), 250u);
        EXPECT_FALSE(s->report.empty());

        // The tone at full level until the fade (over the last 1.2 s, or the
        // whole track when shorter), then falling in a straight line: a
        // quarter of the way in it keeps 3/4, three quarters in 1/4, and the
        // last frame 1/fade of the level, which the dither all but hides.
        const std::vector<float> left = channel(s->samples, 0);
        const auto peak = [&](std::size_t at) {
            float m = 0.0f;
            for (std::size_t i = at - 55; i < at + 55; ++i) m = std::max(m, std::abs(left[i]));
            return m;
        };
        const std::size_t fade = std::min<std::size_t>(n, 57600);
        const float full = n > fade + 110 ? peak(n - fade - 60) : peak(n - fade + 55) / (1.0f - 110.0f / fade);
        EXPECT_NEAR(peak(n - fade + fade / 4) / full, 0.75f, 0.01f);
        EXPECT_NEAR(peak(n - fade / 4) / full, 0.25f, 0.01f);
        EXPECT_LE(std::abs(s->samples[2 * n - 2]), std::lround(full * 32767.0f / fade) + 1);
        EXPECT_LE(std::abs(s->samples[2 * n - 1]), std::lround(full * 32767.0f / fade) + 1);
    }
}

TEST(VideoSound, LevelledToTheLoudnessTarget) {
    // The probe's pattern and a real piano, each brought to -14 LUFS with its
    // true peak at most -1 dBTP.
    Result<Params> params = params::preset("default");
    ASSERT_TRUE(params.ok());
    const EngineBuilder piano = [p = *params](double rate) -> Result<std::unique_ptr<stream::Engine>> {
        return std::unique_ptr<stream::Engine>(std::make_unique<stream::SynthEngine>(p, rate, QualityLevel::Draft, 7));
    };
    for (const bool real : {false, true}) {
        SCOPED_TRACE(real ? "piano" : "probe");
        Watch watch;
        const Result<make::Sound> s = make::sound(real ? piano : probe(), song(8), std::nullopt, 6.0, watch);
        ASSERT_TRUE(s.ok()) << s.error();
        const std::vector<float> left = channel(s->samples, 0);
        const std::vector<float> right = channel(s->samples, 1);
        EXPECT_NEAR(loudness::integrated(left, right, 48000.0), -14.0, 0.3) << s->report;
        EXPECT_LE(loudness::true_peak_db(left, right), -0.9) << s->report;
        EXPECT_NE(s->report.find("LUFS"), std::string::npos) << s->report;
    }
}

TEST(VideoSound, SameSongSameSamplesAndSilenceIsDitherOnly) {
    Watch watch;
    const Result<make::Sound> a = make::sound(probe(), song(3), std::nullopt, 2.5, watch);
    const Result<make::Sound> b = make::sound(probe(), song(3), std::nullopt, 2.5, watch);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->samples, b->samples);

    const Result<make::Sound> quiet =
        make::sound(probe({.level = 0.0f}), song(3), std::nullopt, 2.5, watch);
    ASSERT_TRUE(quiet.ok()) << quiet.error();
    bool zero = false, plus = false, minus = false;
    for (const std::int16_t v : quiet->samples) {
        ASSERT_LE(std::abs(v), 1);
        zero |= v == 0;
        plus |= v == 1;
        minus |= v == -1;
    }
    EXPECT_TRUE(zero && plus && minus);
    // The dither of the first frame, left then right, from the generator's
    // fixed start: round(a·2^-32 − b·2^-32).
    std::uint32_t s = 0x2545F491u;
    const auto next = [&s] { return s = make::xorshift(s); };
    for (int side = 0; side < 2; ++side) {
        const float x = static_cast<float>(next()) / 4294967296.0f;
        const float y = static_cast<float>(next()) / 4294967296.0f;
        EXPECT_EQ(quiet->samples[side], static_cast<std::int16_t>(std::round(x - y))) << side;
    }
}

TEST(VideoSound, NoFramesAtAll) {
    // A video of no length has no frame to fade or level.
    Watch watch;
    const Result<make::Sound> s = make::sound(probe(), song(1), std::nullopt, 0.0, watch);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_TRUE(s->samples.empty());
}

TEST(VideoSound, FailuresPassTheirTextOn) {
    Watch watch;
    bool built = false;
    const EngineBuilder counting = [&](double rate) -> Result<std::unique_ptr<stream::Engine>> {
        built = true;
        EXPECT_EQ(rate, 48000.0);
        return Error{"the engine could not be built"};
    };
    const Result<make::Sound> bad = make::sound(counting, Bytes{'R', 'I', 'F', 'F'}, std::nullopt, 1.0, watch);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().rfind("invalid MIDI file: ", 0), 0u) << bad.error();
    EXPECT_FALSE(built);  // the builder goes unused

    const Result<make::Sound> no_engine = make::sound(counting, song(2), std::nullopt, 1.0, watch);
    ASSERT_FALSE(no_engine.ok());
    EXPECT_EQ(no_engine.error(), "the engine could not be built");
    EXPECT_TRUE(built);

    // Far more sound than any machine holds is refused before the engine is built.
    built = false;
    const Result<make::Sound> huge = make::sound(counting, song(2), std::nullopt, 1e13, watch);
    ASSERT_FALSE(huge.ok());
    EXPECT_NE(huge.error().find("too long"), std::string::npos);
    EXPECT_FALSE(built);
}

TEST(VideoSound, CancelledWhileRendering) {
    Watch watch;
    int blocks = 0;
    stream::probe::Config config{.level = 0.3f};
    config.before_render = [&] {
        if (++blocks == 20) watch.cancel = true;
    };
    const Result<make::Sound> s = make::sound(probe(config), song(40), std::nullopt, 22.0, watch);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), kCancelled);
    EXPECT_LT(blocks, 30);
    EXPECT_LE(watch.per_mille.load(), 250u);
}

TEST(VideoSound, TouchCurveMapsNoteOnVelocities) {
    Result<midi::Performance> p = midi::parse(song(1, 1));
    ASSERT_TRUE(p.ok());
    std::vector<stream::Event> events = p->events;
    events.push_back({stream::EventKind::note_on(64, 127), 1.0, 0});
    events.push_back({stream::EventKind::note_on(64, 0), 1.5, 0});
    events.push_back({stream::EventKind::sustain(100), 2.0, 0});

    Touch fixed;
    fixed.kind = TouchKind::Fixed;
    fixed.low = 1;
    fixed.high = 100;
    fixed.enabled = true;
    std::vector<stream::Event> mapped = events;
    make::apply_touch(fixed, mapped);
    EXPECT_EQ(mapped[0].kind.velocity, 100);
    EXPECT_EQ(mapped[2].kind.velocity, 100);
    EXPECT_EQ(mapped[3].kind, events[3].kind);  // velocity 0 stays a note-off
    EXPECT_EQ(mapped[4].kind, events[4].kind);  // pedals stay

    // Linear from 0 (counted as 1) to 50, and falling when high is below low.
    Touch linear;
    linear.enabled = true;
    linear.low = 0;
    linear.high = 50;
    mapped = events;
    make::apply_touch(linear, mapped);
    EXPECT_EQ(mapped[0].kind.velocity, 1);
    EXPECT_EQ(mapped[2].kind.velocity, 50);
    std::swap(linear.low, linear.high);
    mapped = events;
    make::apply_touch(linear, mapped);
    EXPECT_EQ(mapped[0].kind.velocity, 50);
    EXPECT_EQ(mapped[2].kind.velocity, 1);

    // A curve that is switched off changes nothing.
    fixed.enabled = false;
    mapped = events;
    make::apply_touch(fixed, mapped);
    EXPECT_EQ(mapped, events);
}
