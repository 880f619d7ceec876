#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/dsp/file_level.hpp"
#include "engine/dsp/loudness.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/number_text.hpp"

using namespace corvalune;

namespace {

constexpr double kRate = 48000.0;

// A 1 kHz sine of two seconds whose sample peak is `peak` (at 48 kHz the
// true peak of a 1 kHz sine lies within a hair of its sample peak).
std::vector<float> tone(double peak) {
    std::vector<float> v(96000);
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<float>(peak * dm::sin(2 * 3.14159265358979323846 * 1000.0 * static_cast<double>(i) / kRate + 0.3));
    return v;
}

}  // namespace

TEST(FileLevel, PeakRaisesTheTruePeakToMinusOne) {
    std::vector<float> left = tone(dm::pow(10.0, -7.0 / 20.0)), right = left;
    const double tp = loudness::true_peak_db(left, right);
    ASSERT_NEAR(tp, -7.0, 0.05);
    const std::string says = FileLevel::peak().apply(left, right, kRate);
    EXPECT_NEAR(loudness::true_peak_db(left, right), -1.0, 1e-3);
    // The reported loudness is the result's.
    const double l = loudness::integrated(left, right, kRate);
    EXPECT_EQ(says, num::format_fixed(l, 1) + " LUFS, true peak -1.0 dB (+6.0 dB, no limiting)");
}

TEST(FileLevel, AsIsReportsAndWarnsOnlyAboveFullScale) {
    struct Case {
        double peak_db;
        bool clipped;
    };
    for (const Case c : {Case{0.5, true}, Case{-3.0, false}}) {
        std::vector<float> left = tone(dm::pow(10.0, c.peak_db / 20.0)), right = left;
        const std::vector<float> before = left;
        const std::string says = FileLevel::as_is().apply(left, right, kRate);
        EXPECT_EQ(left, before);
        EXPECT_NE(says.find(", at its own level"), std::string::npos) << says;
        EXPECT_EQ(says.find(" CLIPPED: lower the levels (gain, or the layers')") != std::string::npos, c.clipped)
            << says;
    }
    // A true peak of exactly 0 dB (one full-scale sample: the interpolated
    // signal peaks on it), so no warning.
    std::vector<float> full(48000, 0.0f), right = full;
    full[24000] = 1.0f;
    const std::string at_zero = FileLevel::as_is().apply(full, right, kRate);
    ASSERT_EQ(loudness::true_peak_db(full, right), 0.0);
    EXPECT_EQ(at_zero.find("CLIPPED"), std::string::npos) << at_zero;
}

TEST(FileLevel, LoudnessReachesTheTargetUnderTheCeiling) {
    std::vector<float> left = tone(0.05), right = left;
    const std::string says = FileLevel::standard().apply(left, right, kRate);
    EXPECT_NEAR(loudness::integrated(left, right, kRate), -14.0, 0.1) << says;
    EXPECT_LE(loudness::true_peak_db(left, right), -1.0 + 1e-3);
    EXPECT_EQ(says.rfind("-14.0 LUFS", 0), 0u) << says;
}

TEST(FileLevel, SilenceIsLeftAsItIs) {
    for (const FileLevel rule : {FileLevel::standard(), FileLevel::peak()}) {
        std::vector<float> left(48000, 0.0f), right(48000, 0.0f);
        EXPECT_EQ(rule.apply(left, right, kRate), "silence");
        EXPECT_EQ(left, std::vector<float>(48000, 0.0f));
    }
    // Too short to measure is silence to the loudness rule too.
    std::vector<float> left(100, 0.5f), right(100, 0.5f);
    EXPECT_EQ(FileLevel::standard().apply(left, right, kRate), "silence");
    EXPECT_EQ(left[0], 0.5f);
}
