// The exclusive output against a fake sound system: the format and rate
// choices, the period, the texts, and the output thread's periods, late
// periods, volume, recovery and reopening, on a virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>

#include "app/devices/exclusive.hpp"
#include "engine/util/tests/eventually.hpp"
#include "fake_pace.hpp"
#include "fake_source.hpp"

namespace corvalune::devices::alsa {
namespace {

using namespace std::chrono_literals;
using testing::FakePace;
using testing::FakeSource;
using testing::ms;
using testing::SourceLog;

// The card as the test sets it up, and what happened to it.
struct Card {
    // The name is what every description and error text starts with; clearing it is tested below.
    std::string name = "USB Audio";
    // The (format index, rate) pairs that set_up and takes() accept. Format indices follow
    // all_formats, with 0 as float32 and 4 as 16-bit.
    std::set<std::pair<int, std::uint32_t>> takes;  // (format, rate)
    // What the card reports as its smallest period in frames; the open uses this as its period
    // request.
    std::uint32_t smallest = 144;
    std::uint32_t align = 1;  // periods come in multiples of this
    // When nonzero, every open fails with this code before `accept` is consulted.
    int open_error = 0;
    bool soft_volume = false;
    MixerReading mixer;
    // Atomic because the volume watcher increments it on its own thread while the test polls it.
    std::atomic<int> mixer_reads{0};  // by the volume watcher's thread
    // What mix_rate() reports to the rate question.
    std::uint32_t mix_rate = 48000;

    // Streaming: each wait moves the clock on by `wait_time` (one period
    // when zero) and answers `wait_answer`.
    FakePace* pace = nullptr;
    Nanos wait_time{};
    // Returning 0 acts as a time-out: the clock then moves on 500 ms instead of one period.
    std::function<int(int wait)> wait_answer = [](int) { return 1; };
    // A negative answer is handed back from write() as the error; anything else counts as all
    // frames written.
    std::function<std::int64_t(int write)> write_answer = [](int) { return 0; };
    std::function<void(int wait)> on_wait;

    int opens = 0;
    int attempts = 0;
    // open_ms gets an entry on every attempt, failed ones included. closed_ms gets an entry each
    // time a FakePcm is destroyed. Both are on the virtual clock.
    std::vector<long long> open_ms;
    std::vector<long long> closed_ms;
    int waits = 0;
    int writes = 0;
    int starts = 0;
    int recovers = 0;
    // The values of the last successful set_up.
    std::uint32_t period = 0;
    std::uint32_t rate = 0;
    SampleFormat format = SampleFormat::float32;
    std::vector<std::byte> last_write;
    std::vector<std::vector<std::byte>> writes_seen;
    // When set, every write is copied into writes_seen, with the silent pre-fill at index 0.
    bool keep_writes = false;
};

class FakePcm final : public Pcm {
public:
    explicit FakePcm(Card& card) : card_(card) {}
    // The close time is taken from the same virtual clock as the opens, so the test can measure
    // the gap from a close to the next open.
    ~FakePcm() override { card_.closed_ms.push_back(ms(card_.pace->now())); }
    bool takes(SampleFormat format, std::uint32_t rate) override {
        return card_.takes.count({static_cast<int>(format), rate}) > 0;
    }
    std::int64_t smallest_period(SampleFormat, std::uint32_t) override { return card_.smallest; }
    std::int64_t set_up(SampleFormat format, std::uint32_t rate, std::uint32_t period) override {
        if (!takes(format, rate)) return -EINVAL;
        card_.format = format;
        card_.rate = rate;
        // Rounds the request up to a multiple of `align`. For example, 100 with align 48 gives
        // (100 + 47) / 48 * 48 = 144.
        card_.period = (period + card_.align - 1) / card_.align * card_.align;
        return card_.period;
    }
    int wait(int timeout_ms) override {
        // The output thread is expected to wait at most 500 ms for the card.
        EXPECT_EQ(timeout_ms, 500);
        const int n = card_.waits++;
        if (card_.on_wait) card_.on_wait(n);
        const int answer = card_.wait_answer(n);
        const Nanos period = std::chrono::duration_cast<Nanos>(
            std::chrono::duration<double>(static_cast<double>(card_.period) / card_.rate));
        card_.pace->advance(answer == 0 ? Nanos(500ms) : (card_.wait_time.count() > 0 ? card_.wait_time : period));
        return answer;
    }
    std::int64_t write(std::span<const std::byte> bytes, std::uint32_t frames) override {
        // The byte count must match the frame count in the chosen format, which catches a wrong
        // frame size.
        EXPECT_EQ(bytes.size(), frames * frame_bytes(card_.format));
        const int n = card_.writes++;
        card_.last_write.assign(bytes.begin(), bytes.end());
        if (card_.keep_writes) card_.writes_seen.push_back(card_.last_write);
        const std::int64_t answer = card_.write_answer(n);
        return answer < 0 ? answer : frames;
    }
    int start() override {
        ++card_.starts;
        return 0;
    }
    int recover(int error) override {
        // Only the ran-dry error (-EPIPE) is expected to reach recovery.
        EXPECT_EQ(error, -EPIPE);
        ++card_.recovers;
        return 0;
    }

private:
    Card& card_;
};

class FakeVolume final : public VolumeControl {
public:
    explicit FakeVolume(Card& card) : card_(card) {}
    MixerReading read() override {
        ++card_.mixer_reads;
        return card_.mixer;
    }

private:
    Card& card_;
};

class FakeSystem final : public System {
public:
    explicit FakeSystem(Card& card) : card_(card) {}
    bool present = true;
    // Decides each attempt by its index. A refused attempt fails with -ENODEV.
    std::function<bool(int attempt)> accept = [](int) { return true; };

    Result<Endpoint> default_device() override {
        if (!present) return Error{"no audio output device"};
        return Endpoint{card_.name, "hw:3"};
    }
    std::unique_ptr<Pcm> open(const Endpoint& endpoint, int& error) override {
        EXPECT_EQ(endpoint.id, "hw:3");
        card_.open_ms.push_back(ms(card_.pace->now()));
        // Because of the short-circuit, `attempts` only counts opens made while `open_error` is 0.
        if (card_.open_error != 0 || !accept(card_.attempts++)) {
            error = card_.open_error != 0 ? card_.open_error : -ENODEV;
            return nullptr;
        }
        ++card_.opens;
        return std::make_unique<FakePcm>(card_);
    }
    bool soft_volume(const Endpoint&) override { return card_.soft_volume; }
    std::unique_ptr<VolumeControl> volume(const Endpoint&) override { return std::make_unique<FakeVolume>(card_); }
    std::uint32_t mix_rate() override { return card_.mix_rate; }
    // Turns a negative code into its strerror text with the number. For example, -ENODEV gives "No
    // such device (error 19)".
    std::string error_text(int error) override { return std::strerror(-error) + std::string(" (error ") +
                                                        std::to_string(-error) + ")"; }

private:
    Card& card_;
};

struct Exclusive : ::testing::Test {
    FakePace pace;
    Card card;
    FakeSystem system{card};
    std::shared_ptr<SourceLog> log = std::make_shared<SourceLog>();
    std::atomic<bool> stop{false};

    // The fakes read the clock through `card.pace`, so it must be set before any open or wait.
    Exclusive() { card.pace = &pace; }

    void all_formats_at(std::uint32_t rate) {
        // Indices 0 to 4 cover all five formats.
        for (int f = 0; f < 5; ++f) card.takes.insert({f, rate});
    }

    // Hands the reply to start() and blocks on its future. The result is the first open's outcome:
    // the description text or the error.
    Result<std::string> play(std::uint32_t rate = 48000) {
        Reply reply;
        auto outcome = reply.get_future();
        start(std::move(reply), stop, std::make_unique<FakeSource>(log), rate, nullptr, system, pace);
        return outcome.get();
    }
};

TEST_F(Exclusive, FloatWinsWhenTheCardTakesEverything) {
    all_formats_at(48000);
    Result<Stream> stream = open(system, 48000);
    ASSERT_TRUE(stream.ok()) << stream.error();
    EXPECT_EQ(stream->format, SampleFormat::float32);
    // 144 frames at 48000 Hz is 3 ms, which is shown rounded to whole milliseconds.
    EXPECT_EQ(description(*stream, 48000), "USB Audio (exclusive: 3 ms at a time, 32-bit float)");
}

TEST_F(Exclusive, EachFormatIsChosenWhenItIsTheFinestTaken) {
    for (const SampleFormat only : all_formats) {
        // The card also takes 16-bit at 48000 and 24-bit at 44100. `only` must still win, and the
        // 44100 entry plays no part at 48000.
        card.takes = {{static_cast<int>(only), 48000}, {4, 48000}, {2, 44100}};
        Result<Stream> stream = open(system, 48000);
        ASSERT_TRUE(stream.ok());
        EXPECT_EQ(stream->format, only);
    }
    card.takes = {{4, 48000}};
    card.smallest = 480;
    Result<Stream> stream = open(system, 48000);
    ASSERT_TRUE(stream.ok());
    // 480 frames at 48000 Hz is 10 ms.
    EXPECT_EQ(description(*stream, 48000), "USB Audio (exclusive: 10 ms at a time, 16 bits, dithered)");
}

TEST_F(Exclusive, ThePeriodIsTheSmallestTheCardAllowsAsItAlignsIt) {
    all_formats_at(48000);
    card.smallest = 100;
    card.align = 48;
    Result<Stream> stream = open(system, 48000);
    ASSERT_TRUE(stream.ok());
    // The card's smallest period of 100 frames, rounded up by its alignment of 48, gives 144.
    EXPECT_EQ(stream->frames, 144u);
    EXPECT_EQ(card.period, 144u);
}

TEST_F(Exclusive, OpenFailuresAreToldInTheCardsName) {
    struct Case {
        int error;
        const char* text;
    };
    const Case cases[] = {
        {-EBUSY, "USB Audio: in use by another program in exclusive mode"},
        {-EACCES,
         "USB Audio: the system does not let this program take this device for itself (its access rights)"},
        {-EINVAL, "USB Audio: does not take 48000 Hz in exclusive mode"},
        {-ENODEV, "USB Audio: exclusive mode failed (No such device (error 19))"},
    };
    all_formats_at(48000);
    for (const Case& c : cases) {
        card.open_error = c.error;
        Result<Stream> stream = open(system, 48000);
        ASSERT_FALSE(stream.ok());
        EXPECT_EQ(stream.error(), c.text);
    }
    card.open_error = 0;
    card.takes.clear();
    card.name.clear();
    // An empty card name still keeps the ": " separator.
    EXPECT_EQ(open(system, 48000).error(), ": does not take 48000 Hz in exclusive mode");
    system.present = false;
    // When no device is present, the system's own text comes back unprefixed.
    EXPECT_EQ(open(system, 48000).error(), "no audio output device");
}

TEST_F(Exclusive, TheRateIsTheMixRateOrTheFirstOfThreeTheCardTakes) {
    // The mix rate of 44100 is chosen only when the card takes it. Otherwise 48000 comes before
    // 96000, and 22050 alone gives an error.
    card.mix_rate = 44100;
    card.takes = {{4, 48000}, {0, 96000}};
    EXPECT_EQ(*rate(system), 48000.0);
    card.takes = {{2, 44100}, {0, 48000}};
    EXPECT_EQ(*rate(system), 44100.0);
    card.takes = {{1, 96000}};
    EXPECT_EQ(*rate(system), 96000.0);
    card.takes = {{1, 22050}};
    EXPECT_EQ(rate(system).error(), "USB Audio: no stereo format taken in exclusive mode");
}

TEST(Volume, FromTheMixerReading) {
    struct Case {
        MixerReading reading;
        float expected;
    };
    const Case cases[] = {
        {{true, 1.0, 0.0}, 0.0f},
        {{false, 0.0, -20.0}, 0.0f},
        {{false, 0.5, -6.0}, 0.50118723f},
        {{std::nullopt, std::nullopt, -20.0}, 0.1f},
        {{false, 1.0, 3.0}, 1.0f},
        {{false, 0.5, std::nullopt}, 0.7f},
        {{}, 0.7f},
    };
    for (const Case& c : cases) EXPECT_NEAR(volume_from(c.reading, 0.7f), c.expected, 1e-6);
}

TEST_F(Exclusive, AFailedFirstOpenIsReported) {
    card.open_error = -EBUSY;
    // The failure comes back through the reply before any period is played.
    const Result<std::string> outcome = play();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "USB Audio: in use by another program in exclusive mode");
}

TEST_F(Exclusive, PeriodsArePreFilledStartedAndFedFromTheRingInTheFormat) {
    // Format 1 is int32. With a 480-frame period, the stop set at wait 9 leaves ten fed periods
    // after the silent pre-fill.
    card.takes = {{1, 48000}};
    card.smallest = 480;
    card.keep_writes = true;
    card.on_wait = [&](int n) {
        if (n == 9) stop = true;
    };
    const Result<std::string> outcome = play();
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(*outcome, "USB Audio (exclusive: 10 ms at a time, 32 bits)");
    EXPECT_EQ(card.starts, 1);
    ASSERT_EQ(card.writes, 11);  // silence first, then ten periods
    for (const std::byte b : card.writes_seen[0]) ASSERT_EQ(b, std::byte{0});
    // The ramp of the fake source, at gain 1: period p holds samples
    // 960 p + k of 1/65536 each.
    for (int p = 1; p <= 10; ++p) {
        std::int32_t v;
        std::memcpy(&v, card.writes_seen[p].data() + 4 * 5, 4);
        // Sample 5 of period p is ramp value 960(p - 1) + 5, each step being 1/65536. At an int32
        // full scale of 2^31, each step is 32768.
        EXPECT_EQ(v, static_cast<std::int32_t>((960 * (p - 1) + 5) * 32768)) << p;
    }
    for (const auto& fill : log->taken()) {
        // Each fill is one period: 480 frames of 2 channels, which is 960 samples.
        EXPECT_EQ(fill.samples, 960u);
        EXPECT_EQ(fill.channels, 2u);
    }
}

TEST_F(Exclusive, LatePeriodsCountOnlyAfterTwentyOneBuffersAndOnceStarted) {
    all_formats_at(48000);
    card.smallest = 480;  // 10 ms
    // Two periods are 20 ms, so a 25 ms gap is late.
    card.wait_time = 25ms;  // every wake-up more than two periods after the last
    card.on_wait = [&](int n) {
        if (n == 30) log->started = true;
        if (n == 39) stop = true;
    };
    ASSERT_TRUE(play().ok());
    // Waits 0..20 deliver the first 21 buffers; 21..29 are late but not
    // started; 30..39 count.
    EXPECT_EQ(log->dropouts.load(), 10);

    // On time: wake-ups exactly two periods apart are not late.
    stop = false;
    log->dropouts = 0;
    card.wait_time = 20ms;
    card.waits = 0;
    ASSERT_TRUE(play().ok());
    EXPECT_EQ(log->dropouts.load(), 0);
}

TEST_F(Exclusive, ASilentCardIsClosedDrainedAndReopenedTwiceASecond) {
    all_formats_at(48000);
    card.smallest = 480;
    // Attempt 0 opens, attempts 1 to 3 are refused, and attempt 4 reopens. That gives five open
    // times in all.
    system.accept = [](int attempt) { return attempt == 0 || attempt >= 4; };
    const long long start = ms(pace.now());
    card.wait_answer = [](int n) { return n == 5 ? 0 : 1; };  // the sixth wait times out
    pace.on_sleep = [&](Nanos) {
        // A guard so that the run ends even if the reopening never happens.
        if (card.attempts >= 5) stop = true;
    };
    card.on_wait = [&](int) {
        if (card.opens == 2) stop = true;
    };
    ASSERT_TRUE(play().ok());
    EXPECT_EQ(card.opens, 2);
    ASSERT_GE(card.closed_ms.size(), 1u);
    // Five periods of 10 ms, then the 500 ms time-out.
    EXPECT_EQ(card.closed_ms[0] - start, 50 + 500);
    ASSERT_EQ(card.open_ms.size(), 5u);
    for (std::size_t i = 1; i < card.open_ms.size(); ++i) {
        // Each retry follows the previous close or attempt by just over half a second.
        const long long gap = card.open_ms[i] - (i == 1 ? card.closed_ms[0] : card.open_ms[i - 1]);
        EXPECT_GT(gap, 500) << i;
        EXPECT_LE(gap, 510) << i;
    }
    std::size_t drains = 0;
    for (const auto& fill : log->taken()) drains += fill.samples == 960 ? 1 : 0;
    // Over four gaps of about 500 ms, 10 ms periods of 960 samples each are still drawn from the
    // source, at least 50 a gap.
    EXPECT_GE(drains, 4 * 50u);
}

TEST_F(Exclusive, ACardThatRanDryIsRecoveredAndPlaysOn) {
    all_formats_at(48000);
    // The fifth write reports the card ran dry. One recovery and a second start must follow, on
    // the same open.
    card.write_answer = [](int n) { return n == 4 ? -EPIPE : 0; };
    card.on_wait = [&](int n) {
        if (n == 9) stop = true;
    };
    ASSERT_TRUE(play().ok());
    EXPECT_EQ(card.recovers, 1);
    EXPECT_EQ(card.starts, 2);
    EXPECT_EQ(card.opens, 1);
}

TEST_F(Exclusive, ASoftwareVolumeIsFollowedAndRampedTo) {
    // -6 dB on a card whose volume nothing else applies: the watcher (on the
    // real clock) brings the gain to about 0.501, reached by a ramp.
    card.takes = {{0, 48000}};
    card.smallest = 480;
    card.soft_volume = true;
    card.mixer = {false, 0.5, -6.0};
    card.keep_writes = true;
    log->next = 0.5f;
    log->constant = true;
    // Ten periods go out whatever the watcher has done. It stores each
    // reading before it reads again: once it has read twice, the next period
    // ends at the first reading (ramping to it, if no period before did), and
    // the one after plays at it throughout, the last.
    card.on_wait = [&](int n) {
        // Waits here, on the real clock, until the watcher has read twice, so the last two periods
        // see its reading.
        if (n == 10) {
            EXPECT_TRUE(test_support::eventually([&] { return card.mixer_reads.load() >= 2; }));
        }
        if (n == 11) stop = true;
    };
    ASSERT_TRUE(play().ok());
    // Each period's gains: those of its first and last frames.
    bool ramped = false;
    float last_gain = 0.0f;
    for (std::size_t p = 1; p < card.writes_seen.size(); ++p) {
        const auto& w = card.writes_seen[p];
        std::vector<float> out(w.size() / 4);
        std::memcpy(out.data(), w.data(), w.size());
        // The source hands out a constant 0.5 in float32, so sample / 0.5 is the gain. p starts at
        // 1 to skip the silent pre-fill.
        const float g0 = out[0] / 0.5f;
        const float g1 = out[out.size() - 1] / 0.5f;
        // Both channels of the first frame share one gain.
        EXPECT_EQ(out[0], out[1]);
        // A rise of more than 0.01 across one period marks the ramp.
        if (g1 > g0 + 0.01f) ramped = true;
        last_gain = g1;
    }
    EXPECT_TRUE(ramped);
    // The last frame plays at -6 dB, which is 10^(-6/20).
    EXPECT_NEAR(last_gain, 0.50118723f, 1e-6);
}

}  // namespace
}  // namespace corvalune::devices::alsa
