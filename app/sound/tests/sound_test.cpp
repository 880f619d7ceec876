// The sound options: the preset value, choosing a preset, adjusting a set,
// and the parameters an engine is built from.
#include <gtest/gtest.h>

#include <fstream>

#include "app/sound/sound.hpp"
#include "engine/util/tests/scratch_folder.hpp"

using namespace corvalune;
using namespace corvalune::app;

// Every spelling whose plain key is the instrument's maps to "default". Other names, including
// "Default" and the empty string, come back unchanged.
TEST(Sound, PresetId) {
    for (const char* spelling : {"Brivelle", "brivelle", "BRIVELLE", "bri velle", "Bri-Velle!"}) {
        EXPECT_EQ(preset_id(spelling), "default") << spelling;
    }
    EXPECT_EQ(preset_id("warm_grand"), "warm_grand");
    EXPECT_EQ(preset_id("Default"), "Default");
    EXPECT_EQ(preset_id(""), "");
}

// The names must follow the enum's numbering, because name_of() indexes kQualities by the enum
// value. Only "regular" carries help.
TEST(Sound, QualityNamesFollowTheEngineLevels) {
    EXPECT_EQ(name_of(Quality::Draft), "draft");
    EXPECT_EQ(name_of(Quality::Regular), "regular");
    EXPECT_EQ(name_of(Quality::Final), "final");
    EXPECT_EQ(static_cast<int>(Quality::Final), 2);
    ASSERT_EQ(quality_choices().size(), 3u);
    EXPECT_EQ(quality_choices()[1].help, "Regular quality: about a third of the time of final (high quality)");
    EXPECT_TRUE(quality_choices()[0].help.empty() && quality_choices()[2].help.empty());
}

// "Sterling" is found under every spelling of its plain key, as one unlayered layer with
// dynamic_range 34. "long shadows" gives two layers. Engine presets and unknown names give nullopt
// without an error.
TEST(Sound, ChosenFindsBuiltInsByTheirPlainKey) {
    SoundArgs args;
    for (const char* name : {"Sterling", "sterling", "STER LING"}) {
        args.preset = name;
        Result<std::optional<Layers>> chosen = args.chosen();
        ASSERT_TRUE(chosen.ok()) << chosen.error();
        ASSERT_TRUE(chosen->has_value()) << name;
        EXPECT_FALSE((*chosen)->layered);
        EXPECT_EQ((*chosen)->layers.at(0).params.get("dynamic_range"), 34.0);
    }
    args.preset = "long shadows";
    Result<std::optional<Layers>> layered = args.chosen();
    ASSERT_TRUE(layered.ok() && layered->has_value());
    EXPECT_TRUE((*layered)->layered);
    EXPECT_EQ((*layered)->layers.size(), 2u);
    // Engine presets, and names that are nothing at all, are not chosen here.
    for (const char* name : {"default", "warm_grand", "nothing"}) {
        args.preset = name;
        Result<std::optional<Layers>> none = args.chosen();
        ASSERT_TRUE(none.ok());
        EXPECT_FALSE(none->has_value()) << name;
    }
}

// Supplies dir_, a scratch folder for the preset files the tests write.
class SoundFiles : public test_support::ScratchFolder {};

// The file sets only gain, so each expected set is the base preset with gain -1. With a built-in
// name, the base must be "default". An unknown base fails with params::preset's own error, and an
// unreadable file fails with the reader's "cannot read preset file " prefix.
TEST_F(SoundFiles, APresetFileIsReadOnTheBaseTheNameGives) {
    const auto path = dir_ / "p.json";
    std::ofstream(path) << R"({"params": {"gain": -1}})";
    SoundArgs args;
    args.preset_file = path;
    const auto base_of = [&](const std::string& preset) {
        args.preset = preset;
        Result<std::optional<Layers>> chosen = args.chosen();
        EXPECT_TRUE(chosen.ok() && chosen->has_value());
        Params expected = params::preset(preset == "Sterling" ? "default" : preset).value();
        EXPECT_TRUE(expected.set("gain", -1).ok());
        return (*chosen)->layers.at(0).params == expected;
    };
    EXPECT_TRUE(base_of("Sterling")) << "a built-in's name gives the base \"default\", not the built-in";
    EXPECT_TRUE(base_of("warm_grand"));
    args.preset = "nothing";
    EXPECT_EQ(args.chosen().error(), params::preset("nothing").error());
    args.preset_file = dir_ / "missing.json";
    EXPECT_EQ(args.chosen().error().rfind("cannot read preset file ", 0), 0u);
}

// The second --set changes reverb_amount after the Space choice, so its 0.5 must win. The size,
// hardness and space_level values come from the three choices.
TEST(Sound, AdjustAppliesChoicesThenSetsThenCurves) {
    SoundArgs args;
    args.piano = "concert grand";
    args.style = "WARM";
    args.space = "concert-hall";
    args.sets = {"gain=-2", "reverb_amount = 0.5"};
    args.curves = {"knock=0,0,0,0,0,0,0,0.25"};
    Params p = params::preset("default").value();
    ASSERT_TRUE(args.adjust(p).ok());
    EXPECT_EQ(p.get("size"), 1.5);
    EXPECT_EQ(p.get("hardness"), 0.38);
    EXPECT_EQ(p.get("space_level"), -0.9);
    EXPECT_EQ(p.get("gain"), -2.0);
    EXPECT_EQ(p.get("reverb_amount"), 0.5) << "--set comes after the Space choice";
    EXPECT_EQ(p.curves.size(), 2u);
}

// Each unknown choice is reported with its list's lowercased name. In the --set run, the failing
// middle entry leaves the first applied, skips the third, and stops before any curve. A malformed
// curve is reported with Params::apply_curve's own error.
TEST(Sound, AdjustStopsAtTheFirstFailure) {
    SoundArgs piano;
    piano.piano = "Nope";
    SoundArgs style;
    style.style = "Nope";
    SoundArgs space;
    space.space = "Nope";
    Params p0;
    EXPECT_EQ(piano.adjust(p0).error(), "no piano called 'Nope' (see `corvalune-cli selections`)");
    EXPECT_EQ(style.adjust(p0).error(), "no style called 'Nope' (see `corvalune-cli selections`)");
    EXPECT_EQ(space.adjust(p0).error(), "no space called 'Nope' (see `corvalune-cli selections`)");
    SoundArgs args;
    args.sets = {"gain=-2", "gain=loud", "gain=-4"};
    args.curves = {"knock=0,0,0,0,0,0,0,0.25"};
    Params p;
    EXPECT_EQ(args.adjust(p).error(), Params().apply_override("gain=loud").error());
    EXPECT_EQ(p.get("gain"), -2.0) << "what came before stays applied";
    EXPECT_TRUE(p.curves.empty()) << "no curve after a failed --set";
    args.sets = {};
    args.curves = {"knock=1,2"};
    EXPECT_EQ(args.adjust(p).error(), Params().apply_curve("knock=1,2").error());
}

// 0 and -5 leave the set equal to the base, 30 replaces 12 in the copy only, and 61 is refused
// with the same error as Params::set.
TEST(Sound, EngineParamsSetDynamicsOnlyWhenAboveZero) {
    Params base;
    ASSERT_TRUE(base.set("dynamics", 12).ok());
    for (const double d : {0.0, -5.0}) {
        EngineSpec spec;
        spec.dynamics = d;
        EXPECT_EQ(spec.engine_params(base).value(), base) << d;
    }
    EngineSpec spec;
    spec.dynamics = 30;
    EXPECT_EQ(spec.engine_params(base)->get("dynamics"), 30.0);
    EXPECT_EQ(base.get("dynamics"), 12.0) << "the caller's set is only read";
    spec.dynamics = 61;
    EXPECT_EQ(spec.engine_params(base).error(), Params().set("dynamics", 61).error());
}
