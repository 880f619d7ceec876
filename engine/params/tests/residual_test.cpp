#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "engine/params/residual.hpp"
#include "engine/params/tables.hpp"
#include "engine/util/fft.hpp"

using namespace corvalune;

namespace {

constexpr const char* kEdges =
    "[40.0, 93.0, 156.5, 232.5, 323.5, 432.5, 562.9, 719.1, 906.1, 1130.0, 1398.0, 1718.9, 2103.2, 2563.2,"
    " 3113.9, 3773.3, 4562.7, 5507.9, 6639.5, 7994.3, 9616.3, 11558.3, 13883.4, 16667.2, 20000.0]";

// A layer with one band's envelope and nulls elsewhere (24 bands).
std::string layer(std::size_t band, const std::string& envelope) {
    std::string out = "[";
    for (std::size_t b = 0; b < 24; ++b) {
        if (b) out += ",";
        out += b == band ? envelope : "null";
    }
    return out + "]";
}

std::string table(const std::string& notes) {
    return std::string(R"({"source": "fixture", "band_edges_hz": )") + kEdges +
           R"(, "velocities": [29, 124], "notes": {)" + notes + "}}";
}

// Keys 60 and 63 sound only in band 20 (9616-11558 Hz), key 66 only in band 2
// (a thump centred below 500 Hz).
Residual fixture() {
    const std::string notes =
        "\"60\": [" + layer(20, "[-20, 0.02, -60, -10]") + "," + layer(20, "[-10, 0.02, -60, -10]") + "]," +
        "\"63\": [" + layer(20, "[-30, 0.03, -50, -10]") + "," + layer(20, "[-15, 0.03, -50, -10]") + "]," +
        "\"66\": [" + layer(2, "[-20, 0.01, -40, -5]") + "," + layer(2, "[-10, 0.01, -40, -5]") + "]";
    auto r = Residual::parse(table(notes));
    EXPECT_TRUE(r.ok()) << r.error();
    return std::move(r).value();
}

double energy(const std::vector<float>& x) {
    double e = 0;
    for (float v : x) e += static_cast<double>(v) * v;
    return e;
}

}  // namespace

TEST(ResidualParse, Shape) {
    const Residual r = fixture();
    EXPECT_EQ(r.band_edges.size(), 25u);
    ASSERT_EQ(r.notes.size(), 3u);
    EXPECT_EQ(r.notes[0].first, 60);
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {R"({"band_edges_hz": [1, 2], "velocities": [29], "notes": {"60": []}})", false},  // not 25 edges
        {table("\"x\": [], \"300\": []"), false},                                         // no usable key
        {table("\"x\": [], \"+61\": []"), true},                                          // bad keys dropped
        {table("\"60\": [[[1, 2, 3]]]"), false},                                          // three numbers
        {table("\"60\": [[[1, 2, 3, 4, 5]]]"), false},
        {table("\"60\": [[[1, 2, 3, 4], null]]"), true},
        {std::string(R"({"band_edges_hz": [], "band_edges_hz": [], "velocities": [], "notes": {}})"), false},
        {std::string(R"({"velocities": [], "notes": {}})"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(Residual::parse(c.text).ok(), c.ok) << c.text;
}

TEST(ResidualEnvAt, Layers) {
    using Env = Residual::Envelope;
    const Residual::Layers layers{
        {Env{-10, 0.1, -20, -2}, std::nullopt, Env{1, 1, 1, 1}},
        {Env{-20, 0.3, -40, -4}, Env{-5, 0.5, -5, -5}, std::nullopt},
        {std::nullopt, std::nullopt},
    };
    const std::vector<double> v{29, 61, 124};
    const struct {
        double velocity;
        std::size_t band;
        std::optional<Env> env;
    } cases[] = {
        {10, 0, Env{-10, 0.1, -20, -2}},            // below the first layer
        {45, 0, Env{-15, 0.2, -30, -3}},            // halfway, element by element
        {45, 1, Env{-5, 0.5, -5, -5}},              // only the upper present
        {45, 2, Env{1, 1, 1, 1}},                   // only the lower present
        {200, 0, std::nullopt},                     // the last layer is null
        {100, 0, Env{-20, 0.3, -40, -4}},
        {45, 7, std::nullopt},                      // beyond the stored bands
        {std::numeric_limits<double>::quiet_NaN(), 0, Env{-10, 0.1, -20, -2}},
    };
    for (const auto& c : cases) {
        const auto got = Residual::env_at(layers, v, c.velocity, c.band);
        ASSERT_EQ(got.has_value(), c.env.has_value()) << c.velocity << " " << c.band;
        if (got) {
            EXPECT_DOUBLE_EQ(got->peak_db, c.env->peak_db);
            EXPECT_DOUBLE_EQ(got->peak_time, c.env->peak_time);
            EXPECT_DOUBLE_EQ(got->fall_fast, c.env->fall_fast);
            EXPECT_DOUBLE_EQ(got->fall_slow, c.env->fall_slow);
        }
    }
    EXPECT_EQ(Residual::env_at(layers, {}, 90, 0), (Env{-10, 0.1, -20, -2}));
    EXPECT_EQ(Residual::env_at({}, v, 90, 0), std::nullopt);
}

TEST(ResidualRender, LengthFadeAndDeterminism) {
    const Residual r = fixture();
    const auto a = r.render(60, 90, 0.5, 1, 1, 48000, 1234, 0.7);
    ASSERT_EQ(a.first.size(), 19200u);
    ASSERT_EQ(a.second.size(), 19200u);
    EXPECT_GT(energy(a.first), 0);
    EXPECT_GT(energy(a.second), 0);
    EXPECT_EQ(a.first.back(), 0.0f);  // the fade ends at zero
    // The same arguments give the same samples.
    const auto b = r.render(60, 90, 0.5, 1, 1, 48000, 1234, 0.7);
    EXPECT_EQ(a.first, b.first);
    EXPECT_EQ(a.second, b.second);
    // Another seed gives other noise.
    EXPECT_NE(r.render(60, 90, 0.5, 1, 1, 48000, 1235, 0.7).first, a.first);
    // Without spread the second list is empty and the first unchanged.
    for (const double spread : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        const auto mono = r.render(60, 90, 0.5, 1, 1, 48000, 1234, spread);
        EXPECT_EQ(mono.first, a.first);
        EXPECT_TRUE(mono.second.empty());
    }
    // Other rates: n = floor(0.4 rate).
    EXPECT_EQ(r.render(60, 90, 0.5, 1, 1, 44100, 1, 0).first.size(), 17640u);
    EXPECT_TRUE(r.render(60, 90, 0.5, 1, 1, 0, 1, 0.5).first.empty());
    EXPECT_TRUE(r.render(60, 90, 0.5, 1, 1, std::numeric_limits<double>::infinity(), 1, 0.5).first.empty());
}

TEST(ResidualRender, SilentCases) {
    const Residual r = fixture();
    const auto zeros = [](const std::vector<float>& x) {
        for (float v : x)
            if (v != 0.0f) return false;
        return true;
    };
    const auto level0 = r.render(60, 90, 0.0, 1, 1, 48000, 7, 0.5);
    EXPECT_EQ(level0.first.size(), 19200u);
    EXPECT_TRUE(zeros(level0.first));
    EXPECT_TRUE(zeros(level0.second));
    const auto gains0 = r.render(60, 90, 1.0, 0, 0, 48000, 7, 0.5);
    EXPECT_EQ(gains0.first.size(), 19200u);
    EXPECT_TRUE(zeros(gains0.first));
    // Key 60's band is above 500 Hz: the high gain drives it, the low gain not.
    EXPECT_TRUE(zeros(r.render(60, 90, 1.0, 1, 0, 48000, 7, 0).first));
    EXPECT_FALSE(zeros(r.render(60, 90, 1.0, 0, 1, 48000, 7, 0).first));
    // Key 66's band 2 is centred below 500 Hz: the low gain.
    EXPECT_TRUE(zeros(r.render(66, 90, 1.0, 0, 1, 48000, 7, 0).first));
    EXPECT_FALSE(zeros(r.render(66, 90, 1.0, 1, 0, 48000, 7, 0).first));
}

TEST(ResidualRender, KeysOutsideTheTableUseTheOuterNotes) {
    const Residual r = fixture();
    EXPECT_EQ(r.render(20, 90, 1, 1, 1, 48000, 3, 0.4).first, r.render(60, 90, 1, 1, 1, 48000, 3, 0.4).first);
    EXPECT_EQ(r.render(127, 90, 1, 1, 1, 48000, 3, 0.4).first, r.render(66, 90, 1, 1, 1, 48000, 3, 0.4).first);
    // Key 64 lies a third of the way from 63 to 66; each band is null in the
    // other note, so both sound with their own, unscaled envelopes: the high
    // band as at key 63 (where 66 adds nothing to it), the thump as at key 66.
    const auto high_only = [&](int key) { return r.render(static_cast<std::uint8_t>(key), 90, 1, 0, 1, 48000, 3, 0).first; };
    const auto low_only = [&](int key) { return r.render(static_cast<std::uint8_t>(key), 90, 1, 1, 0, 48000, 3, 0).first; };
    EXPECT_EQ(high_only(64), high_only(63));
    EXPECT_EQ(low_only(64), low_only(66));
    // Key 62 blends the two measured envelopes of band 20: unlike either end.
    EXPECT_NE(high_only(62), high_only(60));
    EXPECT_NE(high_only(62), high_only(63));
    // Velocities beyond the layers hold the outer layer.
    EXPECT_EQ(r.render(60, 10, 1, 1, 1, 48000, 3, 0).first, r.render(60, 29, 1, 1, 1, 48000, 3, 0).first);
    EXPECT_EQ(r.render(60, 127, 1, 1, 1, 48000, 3, 0).first, r.render(60, 124, 1, 1, 1, 48000, 3, 0).first);
}

TEST(ResidualRender, EnergyStaysInTheActiveBand) {
    const Residual r = fixture();
    for (const int channel : {0, 1}) {
        const auto out = r.render(60, 90, 1, 1, 1, 48000, 99, 1.0);
        const auto& x = channel ? out.second : out.first;
        constexpr std::size_t kN = 32768;
        std::vector<double> in(kN, 0.0);
        for (std::size_t i = 0; i < x.size(); ++i) in[i] = x[i];
        std::vector<std::complex<double>> spectrum(kN / 2 + 1);
        fft::real(kN).forward(in, spectrum);
        double inside = 0, total = 0;
        for (std::size_t k = 0; k < spectrum.size(); ++k) {
            const double f = static_cast<double>(k) * 48000.0 / kN;
            const double e = std::norm(spectrum[k]);
            total += e;
            if (f >= 9616.3 && f < 11558.3) inside += e;
        }
        ASSERT_GT(total, 0);
        EXPECT_GT(inside / total, 0.9) << channel;
    }
}

TEST(ResidualRender, ConcurrentRendersMatchASingleOne) {
    const Residual r = fixture();
    const auto expected = r.render(61, 80, 0.7, 1, 1, 48000, 42, 0.5);
    std::vector<Residual::Rendered> got(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = r.render(61, 80, 0.7, 1, 1, 48000, 42, 0.5); });
    for (auto& t : threads) t.join();
    for (const auto& g : got) {
        EXPECT_EQ(g.first, expected.first);
        EXPECT_EQ(g.second, expected.second);
    }
}

TEST(ResidualRender, EmbeddedTextParses) {
    const auto r = Residual::parse(tables::embedded(tables::Embedded::residual));
    ASSERT_TRUE(r.ok()) << r.error();
}
