/*
 * Tests the modal response builder, the seeded body-mode generator, body responses and the on-disk
 * response cache. The free tests check edge lengths, one mode's closed form and its early stop,
 * equal bits under one or four threads, mode ranges, and unit energy of body responses. The
 * CacheFolder fixture points XDG_CACHE_HOME at a scratch folder, so the cache tests see only their
 * own entries while checking file naming and size, reuse, refusal of symlinks, the no-cache
 * variable and the making of missing folders.
 */
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/dsp/modal.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/tests/scratch_folder.hpp"

using namespace corvalune;
namespace fs = std::filesystem;

namespace {

// Sum of squares, used to check that body responses are normalised to unit energy.
double energy(const std::vector<double>& v) {
    double e = 0;
    for (double x : v) e += x * x;
    return e;
}

// Points the cache at a fresh folder for one test and restores the
// environment afterwards.
class CacheFolder : public corvalune::test_support::ScratchFolder {
protected:
    // CORVALUNE_NO_CACHE is cleared so a value left in the test environment cannot make cache
    // tests skip the disk.
    void SetUp() override {
        ScratchFolder::SetUp();
        root_ = dir_;
        ::setenv("XDG_CACHE_HOME", root_.c_str(), 1);
        ::unsetenv("CORVALUNE_NO_CACHE");
    }
    // XDG_CACHE_HOME is removed, not restored to any value it had before SetUp.
    void TearDown() override {
        ::unsetenv("XDG_CACHE_HOME");
        ScratchFolder::TearDown();
    }
    fs::path dir() const { return root_ / "corvalune" / "corvalune_ir_cache"; }
    // Gives an empty list when the cache folder has not been made yet.
    std::vector<fs::path> entries() const {
        std::vector<fs::path> out;
        if (fs::exists(dir())) {
            for (const auto& e : fs::directory_iterator(dir())) out.push_back(e.path());
        }
        return out;
    }
    fs::path root_;
};

}  // namespace

TEST(ModalIr, EdgeCases) {
    const std::vector<Partial> one{{440, 1, 5, 0, 0.3}};
    // A length of 0 gives an empty response, no modes give all zeros, and a mode of amplitude 0
    // also gives all zeros.
    EXPECT_TRUE(dsp::modal_ir(one, 0, 48000).empty());
    EXPECT_EQ(dsp::modal_ir({}, 100, 48000), std::vector<double>(100, 0.0));
    const std::vector<Partial> silent{{440, 0, 5, 0, 0.3}};
    EXPECT_EQ(dsp::modal_ir(silent, 5000, 48000), std::vector<double>(5000, 0.0));
}

TEST(ModalIr, OneModeFollowsItsClosedFormAndStopsAt100dB) {
    const double rate = 48000;
    const Partial m{1000, 0.5, 200, 0, 0.7};  // falls 100 dB in about 58 ms
    const auto ir = dsp::modal_ir(std::vector{m}, 20000, rate);
    for (std::size_t n : {0u, 1u, 100u, 999u}) {
        const double t = static_cast<double>(n) / rate;
        // Checked at samples 0, 1, 100 and 999 against the decaying sine to within 1e-9.
        EXPECT_NEAR(ir[n], m.amp * dm::exp(-m.rate * t) * dm::sin(2 * M_PI * m.freq * t + m.phase), 1e-9);
    }
    // The stop falls on a multiple of 512 after the level passed -100 dB.
    const double t_stop = dm::log(1e5) / m.rate;
    // ln(1e5)/200 is about 0.0576 s, 2763 samples at 48 kHz; rounding down to 2560 and adding 512
    // gives 3072, the last nonzero sample.
    const std::size_t last = static_cast<std::size_t>(t_stop * rate) / 512 * 512 + 512;
    EXPECT_NE(ir[last], 0.0);
    for (std::size_t n = last + 1; n < ir.size(); ++n) ASSERT_EQ(ir[n], 0.0) << n;
}

TEST(ModalIr, SameBitsWhateverTheThreadCount) {
    const auto modes = dsp::body_modes(200, 1.0, 1.0, 0.2, 77);
    std::vector<double> one, four;
    tbb::task_arena(1).execute([&] { one = dsp::modal_ir(modes, 30000, 48000); });
    tbb::task_arena(4).execute([&] { four = dsp::modal_ir(modes, 30000, 48000); });
    // Exact equality means the summing order must not depend on how the modes are split among
    // threads.
    EXPECT_EQ(one, four);
}

TEST(BodyModes, SeededAndInRange) {
    const auto a = dsp::body_modes(80, 0.5, 1.0, 0.3, 9);
    EXPECT_EQ(a, dsp::body_modes(80, 0.5, 1.0, 0.3, 9));
    EXPECT_NE(a, dsp::body_modes(80, 0.5, 1.0, 0.3, 10));
    // With the second argument 0.5 the lowest allowed frequency is 45 + 30 = 75 Hz.
    const double fmin = 45 + 60 * 0.5;
    for (const auto& m : a) {
        EXPECT_GE(m.freq, fmin);
        EXPECT_LE(m.freq, 6000);
        EXPECT_GT(m.rate, 6.9078 / (1.3 * 1.0) - 1e-9);  // ring times at most 1.3 x ring
        EXPECT_GT(m.amp, 0);
        EXPECT_EQ(m.damp_rate, 0);
    }
}

TEST(BodyIr, UnitEnergyLengthAndSideChannel) {
    const auto a = dsp::body_ir(48000, 80, 1.0, 1.0, 0.2, 5);
    // 96000 samples is 2 s at 48 kHz; with the fourth argument at 0.1, or NaN, the length is
    // 28800, 0.6 s.
    EXPECT_EQ(a.size(), 96000u);
    EXPECT_NEAR(energy(a), 1.0, 1e-12);
    EXPECT_EQ(dsp::body_ir(48000, 80, 1.0, 0.1, 0.2, 5).size(), static_cast<std::size_t>(0.6 * 48000));
    EXPECT_TRUE(dsp::body_ir(48000, 80, 1.0, std::nan(""), 0.2, 5).size() == static_cast<std::size_t>(0.6 * 48000));
    // No side value and a side value of 0 both give the plain response; 1.0 gives a different one,
    // still of unit energy.
    EXPECT_EQ(dsp::body_ir_side(48000, 80, 1.0, 1.0, 0.2, 5, std::nullopt), a);
    EXPECT_EQ(dsp::body_ir_side(48000, 80, 1.0, 1.0, 0.2, 5, 0.0), a);
    const auto side = dsp::body_ir_side(48000, 80, 1.0, 1.0, 0.2, 5, 1.0);
    EXPECT_NE(side, a);
    EXPECT_NEAR(energy(side), 1.0, 1e-12);
}

TEST_F(CacheFolder, CachedEqualsFreshAndIsReused) {
    const auto modes = dsp::body_modes(40, 1.0, 0.5, 0.0, 3);
    const auto fresh = dsp::modal_ir(modes, 4000, 44100);
    EXPECT_EQ(dsp::modal_ir_cached(modes, 4000, 44100), fresh);
    const auto files = entries();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].extension(), ".bin");
    // One entry, a 16-character stem with a .bin extension, holding the 4000 doubles as raw 8-byte
    // values.
    EXPECT_EQ(files[0].stem().string().size(), 16u);
    EXPECT_EQ(fs::file_size(files[0]), 4000u * 8);
    // The corvalune folder under the cache home is made readable, writable and searchable by its
    // owner only.
    EXPECT_EQ(fs::status(root_ / "corvalune").permissions() & fs::perms::all, fs::perms::owner_all);

    // A marked file of the right size is served as it stands: proof of a hit.
    std::vector<double> marked(4000, 0.25);
    // The overwritten entry keeps the right size, so only its contents tell a hit from a
    // recomputation.
    std::ofstream(files[0], std::ios::binary).write(reinterpret_cast<const char*>(marked.data()), 4000 * 8);
    EXPECT_EQ(dsp::modal_ir_cached(modes, 4000, 44100), marked);

    // damp_rate is not part of the key.
    auto damped = modes;
    // Changing only damp_rate still finds the marked entry.
    damped[0].damp_rate = 12.0;
    EXPECT_EQ(dsp::modal_ir_cached(damped, 4000, 44100), marked);
}

TEST_F(CacheFolder, WrongSizeIsAMissAndIsReplaced) {
    const auto modes = dsp::body_modes(10, 1.0, 0.5, 0.0, 4);
    const auto fresh = dsp::modal_ir(modes, 3000, 48000);
    dsp::modal_ir_cached(modes, 3000, 48000);
    const auto file = entries().at(0);
    // Truncating to 5 bytes makes the size wrong, so the next call recomputes and rewrites the
    // entry at its full 24000 bytes.
    std::ofstream(file, std::ios::binary | std::ios::trunc).write("short", 5);
    EXPECT_EQ(dsp::modal_ir_cached(modes, 3000, 48000), fresh);
    EXPECT_EQ(fs::file_size(file), 3000u * 8);
}

TEST_F(CacheFolder, PlantedLinkIsNeverFollowed) {
    const auto modes = dsp::body_modes(10, 1.0, 0.5, 0.0, 6);
    const auto fresh = dsp::modal_ir(modes, 2000, 48000);
    dsp::modal_ir_cached(modes, 2000, 48000);
    const auto file = entries().at(0);
    fs::remove(file);
    // A link at the entry's name pointing at a file of the right size.
    const auto target = root_ / "victim";
    std::vector<double> planted(2000, 9.0);
    std::ofstream(target, std::ios::binary).write(reinterpret_cast<const char*>(planted.data()), 2000 * 8);
    // The link sits where the entry was, pointing at a file of the right size full of 9.0, which a
    // followed link would return.
    fs::create_symlink(target, file);
    EXPECT_EQ(dsp::modal_ir_cached(modes, 2000, 48000), fresh);
    // The victim is untouched; the link was replaced by a real entry.
    EXPECT_EQ(fs::file_size(target), 2000u * 8);
    std::vector<double> back(2000);
    std::ifstream(target, std::ios::binary).read(reinterpret_cast<char*>(back.data()), 2000 * 8);
    EXPECT_EQ(back, planted);
    EXPECT_FALSE(fs::is_symlink(file));
}

TEST_F(CacheFolder, NoCacheVariableEvenEmptyBypassesTheDisk) {
    ::setenv("CORVALUNE_NO_CACHE", "", 1);
    const auto modes = dsp::body_modes(10, 1.0, 0.5, 0.0, 8);
    EXPECT_EQ(dsp::modal_ir_cached(modes, 1000, 48000), dsp::modal_ir(modes, 1000, 48000));
    // Not even the corvalune folder under the cache home is made.
    EXPECT_FALSE(fs::exists(root_ / "corvalune"));
    ::unsetenv("CORVALUNE_NO_CACHE");
}

TEST_F(CacheFolder, MissingCacheHomeIsMadeWithItsParents) {
    // A cache home that does not exist yet, reached through a linked parent.
    fs::create_directories(root_ / "disk");
    fs::create_directory_symlink(root_ / "disk", root_ / "linked");
    // Two folders of the cache home are missing and its parent is a directory symlink.
    const fs::path home = root_ / "linked" / "not" / "yet";
    ::setenv("XDG_CACHE_HOME", home.c_str(), 1);
    const auto modes = dsp::body_modes(10, 1.0, 0.5, 0.0, 9);
    EXPECT_EQ(dsp::modal_ir_cached(modes, 1000, 48000), dsp::modal_ir(modes, 1000, 48000));
    // The folders end up under the link's real target, and the newly made one gets owner-only
    // permissions.
    const fs::path dir = root_ / "disk" / "not" / "yet" / "corvalune" / "corvalune_ir_cache";
    ASSERT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    EXPECT_EQ(fs::status(root_ / "disk" / "not").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(CacheFolder, BodyChannels) {
    const std::vector<BoardMode> board{{120, 0.5, 1.0}, {350, 0.4, 0.8}, {900, 0.3, 0.6}};
    dsp::BodyInputs in;
    in.rate = 48000;
    in.count = 80;
    in.body = 0.45;
    in.soundboard = 0.0;
    in.width = 0.0;
    in.seed = 12;
    in.board = board;
    // Soundboard 0: no soundboard part and no cache access.
    const auto dry0 = dsp::body_channel_ir(in, 0);
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(dry0.size(), 96000u);
    // Width 0: two unrelated channels; width 1: related ones.
    const auto dry1 = dsp::body_channel_ir(in, 1);
    in.width = 1.0;
    const auto wide0 = dsp::body_channel_ir(in, 0);
    const auto wide1 = dsp::body_channel_ir(in, 1);
    // Normalised correlation of two channels, from -1 to 1, accumulated in double.
    const auto correlation = [](const std::vector<float>& a, const std::vector<float>& b) {
        double ab = 0, aa = 0, bb = 0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            ab += double(a[i]) * b[i];
            aa += double(a[i]) * a[i];
            bb += double(b[i]) * b[i];
        }
        return ab / std::sqrt(aa * bb);
    };
    EXPECT_NE(dry0, dry1);
    // At width 1 the channels correlate above 0.6 and more than the width 0 pair does in
    // magnitude.
    EXPECT_GT(correlation(wide0, wide1), 0.6);
    EXPECT_GT(correlation(wide0, wide1), std::fabs(correlation(dry0, dry1)));
    // With a soundboard the response grows to at least 1.2 s and is cached.
    in.soundboard = 0.5;
    in.ring = 0.2;
    const auto board0 = dsp::body_channel_ir(in, 0);
    // 57600 samples is 1.2 s at 48 kHz; the soundboard part makes one cache entry and a second
    // call gives equal samples.
    EXPECT_EQ(board0.size(), 57600u);
    EXPECT_EQ(entries().size(), 1u);
    EXPECT_EQ(dsp::body_channel_ir(in, 0), board0);
}
