// The six parameters, the pedal texts both ways and the MIDI controllers
// that reach them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "plugin/lib/params.hpp"
#include "plugin/lib/utf16.hpp"

using namespace corvalune::plugin;
using corvalune::vst3::ParameterInfo;

namespace {

// Ids 0 to 2 are continuous, automatable pedals. Ids 3 to 5 are hidden on/off switches with one
// step. All six have no units and default to 0.
TEST(PluginParams, TheSixParameters) {
    struct Row {
        int id;
        std::u16string title;
        int steps;
        int flags;
    };
    const Row rows[] = {
        {0, u"Sustain pedal", 0, ParameterInfo::kCanAutomate},
        {1, u"Sostenuto pedal", 0, ParameterInfo::kCanAutomate},
        {2, u"Soft pedal", 0, ParameterInfo::kCanAutomate},
        {3, u"All sound off", 1, ParameterInfo::kIsHidden},
        {4, u"All notes off", 1, ParameterInfo::kIsHidden},
        {5, u"Piano edited", 1, ParameterInfo::kIsHidden},
    };
    for (const Row& row : rows) {
        ParameterInfo info;
        // The struct is first filled with a non-zero pattern, so any field describe_parameter
        // leaves unset would fail a check.
        std::memset(&info, 0x5A, sizeof info);
        ASSERT_TRUE(describe_parameter(row.id, info)) << row.id;
        EXPECT_EQ(info.id, static_cast<unsigned>(row.id));
        EXPECT_EQ(std::u16string(info.title), row.title);
        EXPECT_EQ(std::u16string(info.shortTitle), row.title);
        EXPECT_EQ(info.units[0], u'\0');
        EXPECT_EQ(info.stepCount, row.steps);
        EXPECT_EQ(info.defaultNormalizedValue, 0.0);
        EXPECT_EQ(info.unitId, 0);
        EXPECT_EQ(info.flags, row.flags);
        // Nothing of the old contents is left after the title's NUL.
        const std::size_t end = row.title.size();
        // The title is zeroed through all 128 units, not just ended with one NUL.
        for (std::size_t i = end; i < 128; ++i) ASSERT_EQ(info.title[i], u'\0') << row.id;
    }
    ParameterInfo info{};
    // Ids outside 0 to 5 are refused.
    EXPECT_FALSE(describe_parameter(6, info));
    EXPECT_FALSE(describe_parameter(-1, info));
}

TEST(PluginParams, PedalValuesAsText) {
    // The text is the value times 127, clamped and rounded with ties to even. So 0.5 gives 63.5,
    // then 64, and 0.25 gives 31.75, then 32. NaN is shown, not clamped.
    const std::pair<double, std::string> cases[] = {
        {0.5, "64"},  // 63.5: the tie goes to the even neighbour
        {0.25, "32"},
        {1.0, "127"},
        {2.0, "127"},
        {-1.0, "0"},
        {-0.0, "0"},
        {0.0, "0"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(pedal_text(value), text) << value;
}

TEST(PluginParams, TypedPedalTexts) {
    // The text is trimmed of whitespace, wide spaces included, read as a number, divided by 127
    // and clamped to 0 to 1. So "1e2" gives 100/127, and "inf" gives 1.
    const std::pair<std::u16string, double> readable[] = {
        {u"64", 64.0 / 127.0},
        {u"  127  ", 1.0},
        {u"\t0\n", 0.0},
        {u"300", 1.0},
        {u"-5", 0.0},
        {u"1e2", 100.0 / 127.0},
        {u"inf", 1.0},
        {u"-Infinity", 0.0},
        {u"\u00A063.5\u3000", 63.5 / 127.0},  // wide spaces trim too
    };
    for (const auto& [text, value] : readable) {
        const auto read = pedal_value(text);
        ASSERT_TRUE(read.has_value()) << utf8(text);
        EXPECT_EQ(*read, value) << utf8(text);
    }
    // Refused: empty or blank text, units, inner spaces, NaN in any case, and hex.
    for (const std::u16string text : {u"", u"   ", u"loud", u"64 dB", u"6 4", u"nan", u"-NaN", u"0x10"}) {
        EXPECT_FALSE(pedal_value(text).has_value()) << utf8(text);
    }
    // "-0" gives plus zero, not minus zero.
    EXPECT_FALSE(std::signbit(*pedal_value(u"-0")));
}

TEST(PluginParams, MidiControllers) {
    // Controllers 64, 66, 67, 120 and 123 reach parameters 0 to 4, and only on bus 0.
    const std::pair<int, int> mapped[] = {{64, 0}, {66, 1}, {67, 2}, {120, 3}, {123, 4}};
    for (const auto& [controller, id] : mapped) {
        const auto parameter = controller_parameter(0, static_cast<std::int16_t>(controller));
        ASSERT_TRUE(parameter.has_value()) << controller;
        EXPECT_EQ(*parameter, static_cast<unsigned>(id));
    }
    for (const int controller : {0, 1, 7, 63, 65, 68, 121, 122, 127, -1}) {
        EXPECT_FALSE(controller_parameter(0, static_cast<std::int16_t>(controller)).has_value()) << controller;
    }
    EXPECT_FALSE(controller_parameter(1, 64).has_value());
    EXPECT_FALSE(controller_parameter(-1, 64).has_value());
}

}  // namespace
