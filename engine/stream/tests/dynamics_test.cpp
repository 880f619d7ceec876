// The measured dynamics levels: the metering of one key's notes, the curve
// from three keys, the key order of the threads, the cache key, the
// process-wide map, the cache files (read, refused and rewritten safely) and
// the velocity gains an engine takes from the levels.
#include "engine/stream/dynamics.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>
#include <vector>

#include "engine/params/params.hpp"
#include "engine/stream/synth_engine.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/tests/eventually.hpp"
#include "engine/util/tests/scratch_folder.hpp"

using namespace corvalune;
using namespace corvalune::stream;
using namespace corvalune::stream::dynamics;

namespace {

// Measurements render three real engines: the cheapest quality at a low rate
// keeps them short.
constexpr double kRate = 22050.0;
constexpr QualityLevel kQuality = QualityLevel::Draft;

Params defaults() { return params::preset("default").value(); }

std::vector<std::uint8_t> read_all(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

void write_all(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Levels no measurement gives: a straight line from -50 dB to 0 dB.
Levels planted() {
    Levels l{};
    for (std::size_t v = 0; v < l.size(); ++v) l[v] = -50.0 + 50.0 * static_cast<double>(v) / 127.0;
    return l;
}

// The cache folder of the test's own: a scratch XDG_CACHE_HOME.
class DynamicsCache : public test_support::ScratchFolder {
protected:
    void SetUp() override {
        ScratchFolder::SetUp();
        ::setenv("XDG_CACHE_HOME", dir_.c_str(), 1);
        ::unsetenv("CORVALUNE_NO_CACHE");
    }
    void TearDown() override {
        ::unsetenv("XDG_CACHE_HOME");
        ScratchFolder::TearDown();
    }
};

}  // namespace

TEST(DynamicsMeasure, NoteLevelsTakeTheLoudestWindowWithinReach) {
    // At 48 kHz: windows of 19200 frames, 480 apart, starting at most 9600
    // frames after the note's start; notes 38400 frames apart.
    constexpr double rate = 48000.0;
    constexpr std::size_t kNote = 38400, kWindow = 19200, kReach = 9600;
    std::vector<double> power(8 * kNote + kWindow, 0.0);
    const auto fill = [&](std::size_t from, std::size_t to, double value) {
        for (std::size_t j = from; j < to; ++j) power[j] = value;
    };
    // Note 0: loud exactly under the last window it may take.
    fill(kReach, kReach + kWindow, 1.0);
    // Note 1: the same one frame later: the last window misses one frame.
    fill(kNote + kReach + 1, kNote + kReach + 1 + kWindow, 1.0);
    // Note 2: silent. Note 3: steady at 0.25, and louder past its reach.
    fill(3 * kNote, 3 * kNote + kReach + kWindow, 0.25);
    fill(3 * kNote + kReach + kWindow, 4 * kNote, 4.0);
    // Note 4: louder at its start than later.
    fill(4 * kNote, 4 * kNote + 480, 100.0);
    fill(4 * kNote + 480, 5 * kNote, 1e-3);
    // Note 8 ends the signal after exactly one window.
    fill(8 * kNote, 8 * kNote + kWindow, 0.5);

    const KeyLevels l = note_levels(power, rate);
    EXPECT_DOUBLE_EQ(l[0], 0.0);
    EXPECT_NEAR(l[1], 10.0 * std::log10(19199.0 / 19200.0), 1e-12);
    EXPECT_EQ(l[2], -300.0);
    EXPECT_NEAR(l[3], 10.0 * std::log10(0.25), 1e-12);
    EXPECT_NEAR(l[4], 10.0 * std::log10((480 * 100.0 + (kWindow - 480) * 1e-3) / kWindow), 1e-9);
    EXPECT_NEAR(l[8], 10.0 * std::log10(0.5), 1e-12);

    // One frame short of a whole window: nothing fits.
    power.pop_back();
    EXPECT_EQ(note_levels(power, rate)[8], -300.0);
    // A render that stops early leaves the later notes without a level.
    const KeyLevels early = note_levels(std::span<const double>(power).first(2 * kNote + 100), rate);
    EXPECT_EQ(early[2], -300.0);
    EXPECT_EQ(early[8], -300.0);
    EXPECT_DOUBLE_EQ(early[0], 0.0);
}

TEST(DynamicsMeasure, TheTestSequenceOfAKey) {
    const std::vector<Event> events = test_sequence(60);
    ASSERT_EQ(events.size(), 18u);
    for (std::size_t i = 0; i < 9; ++i) {
        const Event& on = events[2 * i];
        const Event& off = events[2 * i + 1];
        EXPECT_EQ(on.kind, EventKind::note_on(60, kVelocities[i]));
        EXPECT_EQ(off.kind, EventKind::note_off(60));
        EXPECT_EQ(on.time, static_cast<double>(i) * 0.8);
        EXPECT_EQ(off.time, static_cast<double>(i) * 0.8 + 0.45);
        EXPECT_EQ(on.channel, 0);
    }
}

TEST(DynamicsMeasure, TheCurveIsRelativeRisingAndInterpolated) {
    // Relative to each key's velocity 127, averaged: key 36 louder overall by
    // 10 dB changes nothing; key 84 lifts the mean of velocity 1 by 3 dB.
    const KeyLevels mid = {-40, -30, -25, -20, -15, -5, -8, -3, 0};
    KeyLevels low = mid, high = mid;
    for (double& x : low) x += 10.0;
    high[0] += 9.0;
    const Levels l = curve({low, mid, high});
    // The dip at velocity 72 (index 5: -5 above -8 at 88) is lowered to 88's.
    const double a[9] = {-37, -30, -25, -20, -15, -8, -8, -3, 0};
    for (std::size_t j = 0; j < 9; ++j) EXPECT_NEAR(l[kVelocities[j]], a[j], 1e-12) << int(kVelocities[j]);
    EXPECT_EQ(l[0], l[1]);
    EXPECT_EQ(l[127], 0.0);
    EXPECT_NEAR(l[6], -37.0 + 7.0 * 5.0 / 11.0, 1e-12);
    EXPECT_NEAR(l[100], -8.0 + 5.0 * 12.0 / 20.0, 1e-12);
    EXPECT_NEAR(l[80], -8.0, 1e-12);
    for (std::size_t v = 1; v < 128; ++v) EXPECT_GE(l[v], l[v - 1]) << v;
}

TEST(DynamicsMeasure, KeysRunTogetherAndReturnInKeyOrder) {
    // Key 36 finishes last and 84 first; all three must be running at once.
    std::atomic<int> started{0};
    std::atomic<bool> together{true};
    const std::array<KeyLevels, 3> r = each_key([&](std::uint8_t key) {
        ++started;
        const auto give_up = std::chrono::steady_clock::now() + test_support::kHangGuard;
        while (started.load() < 3) {
            if (std::chrono::steady_clock::now() > give_up) {
                together = false;
                break;
            }
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(key == 36 ? 120 : key == 60 ? 60 : 0));
        KeyLevels l{};
        l.fill(static_cast<double>(key));
        return l;
    });
    EXPECT_TRUE(together);
    EXPECT_EQ(r[0][0], 36.0);
    EXPECT_EQ(r[1][8], 60.0);
    EXPECT_EQ(r[2][4], 84.0);
}

TEST(DynamicsMeasureDeathTest, AFailedKeyStopsTheProgram) {
    EXPECT_DEATH(each_key([](std::uint8_t key) -> KeyLevels {
                     if (key == 60) throw std::runtime_error("no");
                     return {};
                 }),
                 "dynamics: a key's measurement");
}

TEST(DynamicsKey, OutputKnobsShareAKeyOthersDoNot) {
    const Params base = defaults();
    Params wet = base;
    for (const auto& [name, value] : {std::pair{"reverb_amount", 0.7}, {"eq_1k", 3.0}, {"presence", 0.2},
                                      {"gain", -3.0}, {"dynamics", 40.0}, {"space_level", 2.0}})
        ASSERT_TRUE(wet.set(name, value).ok()) << name;
    const std::string key = key_text(base, 48000.0, QualityLevel::Final, 7);
    EXPECT_EQ(key_text(wet, 48000.0, QualityLevel::Final, 7), key);
    EXPECT_EQ(key, reset(base).text() + "|48000|Final|7");

    Params other = base;
    ASSERT_TRUE(other.set("hardness", base.get("hardness") == 0.5 ? 0.6 : 0.5).ok());
    EXPECT_NE(key_text(other, 48000.0, QualityLevel::Final, 7), key);
    Params curved = base;
    ASSERT_TRUE(curved.apply_curve("knock=0,0,0,0.1,0,0,0,0").ok());
    EXPECT_NE(key_text(curved, 48000.0, QualityLevel::Final, 7), key);
    EXPECT_NE(key_text(base, 44100.0, QualityLevel::Final, 7), key);
    EXPECT_NE(key_text(base, 48000.0, QualityLevel::Regular, 7), key);
    EXPECT_NE(key_text(base, 48000.0, QualityLevel::Final, 8), key);
}

TEST(DynamicsKept, A65thKeyEmptiesTheMap) {
    Kept kept;
    Levels l{};
    for (int i = 0; i < 64; ++i) kept.insert("key " + std::to_string(i), l);
    EXPECT_EQ(kept.size(), 64u);
    l[5] = -1.0;
    const auto replaced = kept.insert("key 3", l);
    EXPECT_EQ(kept.size(), 1u);  // a full map starts again even for a known key
    EXPECT_EQ(kept.find("key 3"), replaced);
    for (int i = 0; i < 63; ++i) kept.insert("other " + std::to_string(i), l);
    EXPECT_EQ(kept.size(), 64u);
    const auto again = kept.insert("key 3", planted());
    EXPECT_EQ(kept.size(), 1u);
    EXPECT_EQ((*again)[127], 0.0);
    EXPECT_EQ(kept.find("other 0"), nullptr);
    // Below the limit, the same key is replaced in place.
    kept.insert("two", l);
    const auto newer = kept.insert("two", planted());
    EXPECT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept.find("two"), newer);
}

TEST(DynamicsFile, TheFormatAndWhatMakesAFileInvalid) {
    const std::string key = "Params { x }|48000|Final|1";
    const Levels l = planted();
    const std::vector<std::uint8_t> bytes = file_bytes(key, l);
    ASSERT_EQ(bytes.size(), key.size() + 1 + 1024);
    EXPECT_EQ(bytes[key.size()], '\n');
    // Level 0 is the first f64 after the line feed, little-endian.
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(bytes[key.size() + 1 + i]) << (8 * i);
    EXPECT_EQ(std::bit_cast<double>(bits), -50.0);
    EXPECT_EQ(from_file_bytes(bytes, key), l);

    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"one byte short", {bytes.begin(), bytes.end() - 1}});
    cases.push_back({"one byte long", bytes});
    cases.back().bytes.push_back(0);
    cases.push_back({"another key", bytes});
    cases.back().bytes[3] = 'X';
    cases.push_back({"a line feed inside the key", bytes});
    cases.back().bytes[4] = '\n';
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        cases.push_back({std::isnan(bad) ? "a level not a number" : "an infinite level", file_bytes(key, [&] {
                             Levels b = l;
                             b[77] = bad;
                             return b;
                         }())});
    }
    for (const Case& c : cases) EXPECT_FALSE(from_file_bytes(c.bytes, key).has_value()) << c.what;
}

TEST_F(DynamicsCache, TheFileNameHashesKeyProgramAndVersion) {
    const auto a = kept_file("one key");
    const auto b = kept_file("another key");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->parent_path(), dir_ / "corvalune" / "corvalune-dynamics");
    const std::string name = a->filename().string();
    ASSERT_EQ(name.size(), 16u + 7u) << name;
    EXPECT_EQ(name.substr(16), ".levels");
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 16u);
    EXPECT_EQ(kept_file("one key"), a);
    EXPECT_NE(b, a);
    ::setenv("CORVALUNE_NO_CACHE", "1", 1);
    EXPECT_FALSE(kept_file("one key").has_value());
}

TEST_F(DynamicsCache, MeasuredOnceThenSharedInTheProcessAndKeptOnDisk) {
    const Params p = defaults();
    const std::string key = key_text(p, kRate, kQuality, 101);
    const auto file = kept_file(key);
    ASSERT_TRUE(file);
    ASSERT_FALSE(std::filesystem::exists(*file));

    const std::shared_ptr<const Levels> first = levels(p, kRate, kQuality, 101);
    const Levels& l = *first;
    EXPECT_EQ(l[127], 0.0);
    EXPECT_EQ(l[0], l[1]);
    for (std::size_t v = 1; v < 128; ++v) EXPECT_GE(l[v], l[v - 1]) << v;
    // A piano plays its softest notes well below its hardest.
    EXPECT_LT(l[1], -10.0);
    EXPECT_GT(l[1], -120.0);
    EXPECT_EQ(read_all(*file), file_bytes(key, l));

    // Again, and with only output knobs changed: the same shared levels, from
    // the map, not from the disk (the file is gone) nor measured again.
    std::filesystem::remove(*file);
    EXPECT_EQ(levels(p, kRate, kQuality, 101), first);
    Params wet = p;
    ASSERT_TRUE(wet.set("reverb_amount", 0.8).ok());
    ASSERT_TRUE(wet.set("eq_2k", -4.0).ok());
    EXPECT_EQ(levels(wet, kRate, kQuality, 101), first);
    EXPECT_FALSE(std::filesystem::exists(*file));
}

TEST_F(DynamicsCache, AValidFileIsReadInsteadOfMeasuring) {
    const Params p = defaults();
    const std::string key = key_text(p, kRate, kQuality, 102);
    const auto file = kept_file(key);
    ASSERT_TRUE(file);
    write_all(*file, file_bytes(key, planted()));
    EXPECT_EQ(*levels(p, kRate, kQuality, 102), planted());
}

TEST_F(DynamicsCache, BrokenOrPlantedFilesAreMeasuredAgainAndReplacedSafely) {
    const Params p = defaults();
    struct Case {
        const char* what;
        std::uint64_t seed;
    };
    const Case cases[] = {{"one byte short", 201}, {"a foreign key", 202}, {"a level not a number", 203},
                          {"a link planted at the name", 204}};
    const std::filesystem::path victim = dir_ / "victim";
    for (const Case& c : cases) {
        const std::string key = key_text(p, kRate, kQuality, c.seed);
        const auto file = kept_file(key);
        ASSERT_TRUE(file) << c.what;
        std::vector<std::uint8_t> bytes = file_bytes(key, planted());
        const std::string what = c.what;
        if (what == "one byte short") bytes.pop_back();
        if (what == "a foreign key") bytes = file_bytes(key_text(p, kRate, kQuality, c.seed + 1000), planted());
        if (what == "a level not a number") {
            Levels l = planted();
            l[64] = std::numeric_limits<double>::quiet_NaN();
            bytes = file_bytes(key, l);
        }
        if (what == "a link planted at the name") {
            // Both the name and this process's work file point at a file of
            // someone else's; neither may be read through or written through.
            write_all(victim, bytes);
            std::filesystem::create_symlink(victim, *file);
            auto work = *file;
            work.replace_extension("part" + std::to_string(::getpid()));
            std::filesystem::create_symlink(victim, work);
        } else {
            write_all(*file, bytes);
        }

        const Levels l = *levels(p, kRate, kQuality, c.seed);
        EXPECT_NE(l, planted()) << c.what;
        EXPECT_EQ(l[127], 0.0) << c.what;
        EXPECT_LT(l[1], -10.0) << c.what;
        EXPECT_FALSE(std::filesystem::is_symlink(*file)) << c.what;
        EXPECT_EQ(read_all(*file), file_bytes(key, l)) << c.what;
        if (what == "a link planted at the name") {
            EXPECT_EQ(read_all(victim), file_bytes(key, planted()));
        }
        // Nothing is left beside the entry.
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(file->parent_path())) ++entries;
        EXPECT_EQ(entries, 1u) << c.what;
        std::filesystem::remove(*file);
    }
}

TEST_F(DynamicsCache, TheDynamicsKnobSetsTheDistanceFromVelocity1To127) {
    // Planted levels stand for the measurement: velocity 1 plays 50 x 126/127
    // dB below 127.
    Params p = defaults();
    const Levels l = planted();
    const std::string key = key_text(p, kRate, kQuality, 301);
    write_all(*kept_file(key), file_bytes(key, l));

    struct Case {
        double knob;
        double range;  // the distance velocity 1 lands below velocity 127
    };
    for (const Case c : {Case{20.0, 20.0}, Case{3.0, 6.0}, Case{60.0, 60.0}}) {
        ASSERT_TRUE(p.set("dynamics", c.knob).ok());
        const SynthEngine e(p, kRate, kQuality, 301);
        ASSERT_TRUE(e.dynamics_gains().has_value());
        const auto& g = *e.dynamics_gains();
        const double k = c.range / -l[1] - 1.0;
        EXPECT_NEAR(l[1] + 20.0 * std::log10(g[1]), -c.range, 1e-4) << c.knob;
        for (const std::size_t v : {0, 12, 64, 100})
            EXPECT_EQ(g[v], static_cast<float>(dm::pow(10.0, l[v] * k / 20.0))) << c.knob << " v " << v;
        EXPECT_EQ(g[127], 1.0f);
    }
    ASSERT_TRUE(p.set("dynamics", 0.0).ok());
    EXPECT_FALSE(SynthEngine(p, kRate, kQuality, 301).dynamics_gains().has_value());
}
