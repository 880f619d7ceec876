// Preset files, their migrations from older versions, layers, and the
// built-in presets.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "app/presets/presets.hpp"
#include "engine/params/selections.hpp"
#include "engine/util/tests/scratch_folder.hpp"

using namespace corvalune;
using namespace corvalune::app;
using nlohmann::json;

namespace {

// The eight bars that the "default" base carries on its damper curve; tests compare against them
// to tell whether a file kept the base's curve or replaced it.
const Bars kDefaultDamperCurve = {-0.1, -0.2, -0.25, -0.3, -0.35, -0.4, -0.45, -0.7};

// Reads the JSON over the given base and records a test failure, with the text and the error, when
// the read fails. It then returns an empty Params so the test goes on. json::parse throws on
// malformed text, so the text must be valid JSON.
Params from(const std::string& text, std::string_view base = "default") {
    Result<Params> p = preset_from_json(json::parse(text), base);
    EXPECT_TRUE(p.ok()) << text << ": " << (p.ok() ? "" : p.error());
    return p.ok() ? p.value() : Params{};
}

// The mirror of from: it expects the read to fail and returns the error. If the read unexpectedly
// succeeds it returns an empty string, so a comparison with a real message fails as well.
std::string fails(const std::string& text, std::string_view base = "default") {
    Result<Params> p = preset_from_json(json::parse(text), base);
    EXPECT_FALSE(p.ok()) << text;
    return p.ok() ? "" : p.error();
}

// For names the tests know to be built in; the Result is unwrapped without a check.
Params preset(std::string_view name) {
    return params::preset(name).value();
}

// A linear search through the curves, matching each curve's knob index against PARAMS by name; the
// first match wins. Returning nullopt rather than empty bars lets a test tell "no curve for this
// knob" apart from a curve.
std::optional<Bars> curve_of(const Params& p, std::string_view knob) {
    for (const Curve& c : p.curves)
        if (PARAMS[c.knob].name == knob) return c.bars;
    return std::nullopt;
}

// n knobs that the defaults for older files never touch, at their defaults.
json plain_knobs(std::size_t n) {
    // Every knob that the older-file defaults set or rewrite, plus those the damper and room
    // migrations reach. Leaving them out means a file of n knobs from here names exactly n knobs,
    // and none of them is changed on the way in.
    static const std::set<std::string_view> touched = {
        "tone_match", "purity", "character", "seed_knobs", "treble_motion", "treble_fall", "build_model",
        "purity_model", "key_phases", "even_keys", "prompt_model", "top_dampers", "between_keys", "even_tone",
        "body_low", "regulation_model", "reverb_character", "impact", "measured_strike", "strike",
        "release_cutoff", "ping", "bell", "regulation", "seed_range", "resonance_model", "stereo_low",
        "damper_drop", "beat_model", "ring_model", "seed_spread", "seed_depth", "seed_texture", "key_variation",
        "attractor", "template", "damper", "damper_scale", "reverb_amount", "reverb_decay", "reverb_size",
        "reverb_predelay", "reverb_brightness"};
    // Knobs are taken in PARAMS table order, so the same n always gives the same knobs, each at
    // its table default.
    json knobs = json::object();
    for (const ParamSpec& row : PARAMS) {
        if (knobs.size() == n) break;
        if (!touched.contains(row.name)) knobs[std::string(row.name)] = row.default_value;
    }
    // Fails the test if the table has fewer than n untouched knobs, which would silently shrink
    // the file below the count a test relies on.
    EXPECT_EQ(knobs.size(), n);
    return knobs;
}

// Counts the knobs whose value differs exactly from the table default; curves are not counted.
std::size_t off_defaults(const Params& p) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < PARAMS.size(); ++i) n += p.values[i] != PARAMS[i].default_value;
    return n;
}

}  // namespace

// A document that is not an object, such as a number or an array, or an object without knobs or
// curves, reads as the base unchanged. A "base" string in the object overrides the base argument,
// and other fields such as "name" are ignored.
TEST(PresetFromJson, WithoutKnobsOrCurvesItIsTheBase) {
    EXPECT_EQ(from("5"), preset("default"));
    EXPECT_EQ(from("[1, 2]", "warm_grand"), preset("warm_grand"));
    EXPECT_EQ(from("{}"), preset("default"));
    EXPECT_EQ(from(R"({"base": "upright", "name": "x"})"), preset("upright"));
    EXPECT_EQ(from(R"({"base": 3})", "satin"), preset("satin")) << "a base that is not a string is ignored";
    // Base names are case-sensitive: "Default" is unknown, and the error passed back is exactly
    // the one params::preset gives for that name.
    EXPECT_EQ(fails(R"({"base": "Default"})"), params::preset("Default").error());
    EXPECT_EQ(fails("{}", "nope"), params::preset("nope").error());
}

TEST(PresetFromJson, MoreThanFortyKnobsMakeACompleteOlderSound) {
    // Forty knobs are still read as a partial file over the base: unnamed knobs keep the base's
    // values, and the base's damper curve survives.
    json forty = {{"params", plain_knobs(40)}};
    const Params small = from(forty.dump());
    EXPECT_EQ(small.get("purity"), 0.6);
    EXPECT_EQ(small.get("treble_motion"), 0.25);
    EXPECT_EQ(small.get("tone_match"), 1.0);
    EXPECT_EQ(curve_of(small, "damper"), kDefaultDamperCurve) << "the base's curve stays";

    // One knob more, and the file is taken as a complete older sound: every knob it leaves out
    // takes the older value below instead of the base's.
    json more = {{"params", plain_knobs(41)}};
    const Params full = from(more.dump());
    // The values an unnamed knob takes in a complete older file. Most are 0; seed_knobs and
    // body_low are 1, release_cutoff is -50 and stereo_low is 0.35.
    const std::vector<std::pair<std::string, double>> older = {
        {"tone_match", 0},      {"purity", 0},         {"seed_knobs", 1},       {"treble_motion", 0},
        {"treble_fall", 0},     {"build_model", 0},    {"purity_model", 0},     {"key_phases", 0},
        {"even_keys", 0},       {"prompt_model", 0},   {"top_dampers", 0},      {"between_keys", 0},
        {"even_tone", 0},       {"body_low", 1},       {"regulation_model", 0}, {"reverb_character", 0},
        {"impact", 0},          {"measured_strike", 0}, {"strike", 0},          {"release_cutoff", -50},
        {"ping", 0},            {"bell", 0},           {"regulation", 0},       {"seed_range", 0},
        {"resonance_model", 0}, {"stereo_low", 0.35},  {"damper_drop", 0},      {"beat_model", 0},
        {"ring_model", 0}};
    for (const auto& [knob, value] : older) EXPECT_EQ(full.get(knob), value) << knob;
    // The base's damper curve is dropped too, so a complete older file without curves ends with
    // none.
    EXPECT_TRUE(full.curves.empty()) << "a complete sound brings its own curves only";

    // Named knobs keep their values; damper_drop follows the tone_match named.
    more["params"]["tone_match"] = 0.5;
    // The file still names more than forty knobs, 41 plain ones plus tone_match and impact, so it
    // stays on the complete-sound path.
    more["params"]["impact"] = 2.0;
    more["curves"] = {{"knock", {0, 0, 0, 0, 0, 0, 0, 0.2}}};
    const Params named = from(more.dump());
    EXPECT_EQ(named.get("tone_match"), 0.5);
    // damper_drop is derived from the named tone_match of 0.5 rather than taking the older default
    // of 0.
    EXPECT_EQ(named.get("damper_drop"), 5.5);
    EXPECT_EQ(named.get("impact"), 2.0);
    // measured_strike is the named impact capped at 1: 2.0 gives 1.0, while an impact of 0.4
    // passes through as 0.4.
    EXPECT_EQ(named.get("measured_strike"), 1.0) << "the impact named, capped at 1";
    ASSERT_EQ(named.curves.size(), 1u);
    // The file's own knock curve is its only curve; no damper curve comes from the base.
    EXPECT_EQ(PARAMS[named.curves[0].knob].name, "knock");
}

TEST(PresetFromJson, DamperMigration) {
    // A file without damper_scale has its damper migrated to the square root: 0.25 becomes 0.5,
    // and damper_scale is set to 1.
    const Params linear = from(R"({"params": {"damper": 0.25}})");
    EXPECT_EQ(linear.get("damper"), 0.5);
    EXPECT_EQ(linear.get("damper_scale"), 1.0);
    // An old damper above 1 is capped: 1.7 reads as 1.0.
    EXPECT_EQ(from(R"({"params": {"damper": 1.7}})").get("damper"), 1.0);
    EXPECT_EQ(from(R"({"params": {"damper": 0.25, "damper_scale": 0}})").get("damper"), 0.25)
        << "a file that knows damper_scale is read as it stands";

    // Bars against the base's damper (1 in "default"): sqrt(clamp(b + 1)) - 1.
    const Params bars = from(R"({"curves": {"damper": [-0.19, -0.36, -0.51, -0.64, -0.75, -0.84, -0.91, -0.96]}})");
    // Worked through: -0.19 + 1 = 0.81, whose root 0.9 gives -0.1; -0.51 + 1 = 0.49, whose root
    // 0.7 gives -0.3; -0.91 + 1 = 0.09, whose root 0.3 gives -0.7.
    const Bars expected = {-0.1, -0.2, std::sqrt(0.49) - 1, -0.4, -0.5, -0.6, std::sqrt(0.09) - 1, -0.8};
    ASSERT_TRUE(curve_of(bars, "damper"));
    for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR((*curve_of(bars, "damper"))[i], expected[i], 1e-15) << i;
    // Only the bars migrate here; the damper knob keeps the base's 1.
    EXPECT_EQ(bars.get("damper"), 1.0);

    // Both: the bars migrate against the file's own old damper.
    const Params both = from(R"({"params": {"damper": 0.25}, "curves": {"damper": [0.75, 0, 0, 0, 0, 0, 0, -0.25]}})");
    // Against an old damper of 0.25, each bar becomes sqrt(b + 0.25) - 0.5. So 0.75 gives 1 - 0.5
    // = 0.5, 0 gives 0.5 - 0.5 = 0, and -0.25 gives 0 - 0.5 = -0.5.
    EXPECT_EQ(curve_of(both, "damper"), (Bars{0.5, 0, 0, 0, 0, 0, 0, -0.5}));

    // The added damper_scale counts: 39 knobs and "damper" make 41.
    json older = {{"params", plain_knobs(39)}};
    // The file itself names forty knobs, but the migration adds damper_scale. That brings the
    // count to 41, over the threshold, and the damper becomes sqrt(0.64) = 0.8.
    older["params"]["damper"] = 0.64;
    const Params counted = from(older.dump());
    // purity takes the older 0 rather than the default base's 0.6, which shows the file was read
    // as a complete older sound.
    EXPECT_EQ(counted.get("purity"), 0.0);
    EXPECT_EQ(counted.get("damper"), 0.8);
}

TEST(PresetFromJson, OlderNamesAndLimits) {
    // Values beyond a knob's limit are clamped rather than rejected: a character of 150 reads as
    // 100.
    EXPECT_EQ(from(R"({"params": {"character": 150}})").get("character"), 100.0);
    EXPECT_EQ(from(R"({"params": {"seed_voice": 0.4}})").get("seed_range"), 0.4);
    // When a file names both spellings, the older seed_voice wins over seed_range; the same holds
    // for size_model over build_model.
    EXPECT_EQ(from(R"({"params": {"seed_range": 0.3, "seed_voice": 0.4}})").get("seed_range"), 0.4);
    EXPECT_EQ(from(R"({"params": {"size_model": 0.3}})").get("build_model"), 0.3);
    EXPECT_EQ(from(R"({"params": {"size_model": 0.3, "build_model": 1}})").get("build_model"), 0.3);
    // The older name is type-checked under its own name before it is mapped.
    EXPECT_EQ(fails(R"({"params": {"size_model": "big"}})"), "preset file: 'size_model' must be a number");
    // An older room setting becomes reverb_amount and forces reverb_character to 0.
    const Params room = from(R"({"params": {"room": 0.3}})");
    EXPECT_EQ(room.get("reverb_amount"), 0.3);
    EXPECT_EQ(room.get("reverb_character"), 0.0);
    EXPECT_EQ(from(R"({"params": {"room_size": 0.2}})").get("reverb_size"), 0.2);
    // "pattern" is dropped entirely, unlike an unknown name such as "volume", which is an error.
    EXPECT_EQ(from(R"({"params": {"pattern": 3}})"), preset("default"));
    // A seed setting without character or seed_knobs: the seed settings apply as set.
    EXPECT_EQ(from(R"({"params": {"seed_spread": 1.5}})").get("seed_knobs"), 1.0);
    EXPECT_EQ(from(R"({"params": {"seed_spread": 1.5, "character": 20}})").get("seed_knobs"), 0.0);
    EXPECT_EQ(from(R"({"params": {"impact": 0.4}})").get("measured_strike"), 0.4);
    // A file that names no impact still gets a measured_strike of 1.
    EXPECT_EQ(from(R"({"params": {"gain": -3}})").get("measured_strike"), 1.0);
}

TEST(PresetFromJson, Errors) {
    const std::string count = "preset file: the curve of 'damper' must be 8 numbers";
    // damper_scale is named, so no damper migration runs. Seven numbers, and eight with a string
    // among them, give the same count message.
    EXPECT_EQ(fails(R"({"params": {"damper_scale": 1}, "curves": {"damper": [0, 0, 0, 0, 0, 0, 0]}})"), count);
    EXPECT_EQ(fails(R"({"params": {"damper_scale": 1}, "curves": {"damper": [0, 0, 0, 0, 0, 0, 0, "0"]}})"), count);
    // A curve that is not an array fails with the count message too, named by its knob.
    EXPECT_EQ(fails(R"({"curves": {"knock": 0.5}})"), "preset file: the curve of 'knock' must be 8 numbers");
    // Only some knobs take curves; "tone" is rejected by name, and a bar outside the slider's
    // range is rejected rather than clamped.
    EXPECT_NE(fails(R"({"curves": {"tone": [0, 0, 0, 0, 0, 0, 0, 0.1]}})").find("takes no curve"), std::string::npos);
    EXPECT_NE(fails(R"({"curves": {"knock": [0, 0, 0, 0, 0, 0, 0, 5]}})").find("beyond the slider's range"),
              std::string::npos);
    EXPECT_EQ(fails(R"({"params": {"gain": "loud"}})"), "preset file: 'gain' must be a number");
    // Booleans are rejected even though JSON libraries can convert them to numbers.
    EXPECT_EQ(fails(R"({"params": {"gain": true}})"), "preset file: 'gain' must be a number");
    EXPECT_EQ(fails(R"({"params": {"volume": 1}})"), Params().set("volume", 1).error());
    // Unknown knob names and out-of-range values pass through the exact error of Params::set.
    EXPECT_EQ(fails(R"({"params": {"gain": 99}})"), Params().set("gain", 99).error());
}

TEST(PresetLayers, APresetWithoutLayersIsOneLayer) {
    // The second argument is the name used in error messages.
    Result<Layers> read = preset_layers(R"({"params": {"gain": -3}})", "preset file p.json", "default");
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_FALSE(read->layered);
    ASSERT_EQ(read->layers.size(), 1u);
    const LayerPreset& l = read->layers[0];
    EXPECT_EQ(l.params.get("gain"), -3.0);
    // A plain preset becomes one layer in slot 0, at level 0, on all 16 channels (0xFFFF), with no
    // octave shift or delay, and it carries the room.
    EXPECT_EQ(l.slot, 0u);
    EXPECT_EQ(l.level, 0.0f);
    EXPECT_EQ(l.channels, 0xFFFF);
    EXPECT_EQ(l.octave, 0);
    EXPECT_EQ(l.delay, 0.0f);
    EXPECT_TRUE(l.room);

    // "layers" that is not an array: the object is one preset with its own base.
    Result<Layers> string_layers =
        preset_layers(R"({"layers": "A", "base": "upright", "params": {"gain": 1}})", "x", "default");
    // Because "layers" is not an array, the whole object is read as one preset, and its own "base"
    // of "upright" still applies.
    ASSERT_TRUE(string_layers.ok());
    EXPECT_FALSE(string_layers->layered);
    Params expected = preset("upright");
    ASSERT_TRUE(expected.set("gain", 1).ok());
    EXPECT_EQ(string_layers->layers[0].params, expected);
}

TEST(PresetLayers, LayerSettingsAreClampedOrReplaced) {
    // Each layer tries several invalid forms, so the test can check which settings are clamped and
    // which fall back to their defaults.
    const std::string text = R"({"layers": [
        {"channels": [1, 17, 0, -2, 3.0, "2"], "level": 20, "delay": 1000, "octave": 5},
        {"channels": [], "level": -100, "delay": -5, "octave": -9, "slot": "E"},
        {"channels": "all", "octave": 1.0, "slot": "a"},
        {"octave": 1.5, "slot": "AB"},
        {"octave": 18446744073709551615, "level": 2.5},
        {"slot": "B", "channels": [16, 2], "octave": -1, "delay": 12.5}
    ], "room": "B"})";
    Result<Layers> read = preset_layers(text, "x", "default");
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_TRUE(read->layered);
    const std::vector<LayerPreset>& l = read->layers;
    ASSERT_EQ(l.size(), 6u);
    // Slots "E", "a" and "AB", and a missing slot, take the layer's position capped at 3. The
    // fifth layer, at position 4, therefore lands in 3, and "B" is 1.
    const std::vector<unsigned> slots = {0, 1, 2, 3, 3, 1};
    for (std::size_t i = 0; i < l.size(); ++i) EXPECT_EQ(l[i].slot, slots[i]) << i;
    // Of [1, 17, 0, -2, 3.0, "2"], only 1 counts: 17, 0 and -2 are out of range, 3.0 is a float
    // and "2" is a string.
    EXPECT_EQ(l[0].channels, 0x0001);
    // An empty list and the string "all" both mean all sixteen channels.
    EXPECT_EQ(l[1].channels, 0xFFFF);
    EXPECT_EQ(l[2].channels, 0xFFFF);
    // Channel n sets bit n - 1, so 16 and 2 give bits 15 and 1.
    EXPECT_EQ(l[5].channels, (1u << 15) | (1u << 1));
    // Level is clamped to -40..12 and delay to 0..250; values in range, such as 2.5 and 12.5, are
    // kept.
    EXPECT_EQ(l[0].level, 12.0f);
    EXPECT_EQ(l[1].level, -40.0f);
    EXPECT_EQ(l[4].level, 2.5f);
    EXPECT_EQ(l[0].delay, 250.0f);
    EXPECT_EQ(l[1].delay, 0.0f);
    EXPECT_EQ(l[5].delay, 12.5f);
    // An octave is clamped to -3..3 only when it is an integer in range of the field. A float such
    // as 1.0 or 1.5, or a value too large for a signed integer, falls back to 0 instead of being
    // clamped.
    const std::vector<int> octaves = {3, -3, 0, 0, 0, -1};
    for (std::size_t i = 0; i < l.size(); ++i) EXPECT_EQ(l[i].octave, octaves[i]) << i;
    // "room": "B" marks the first layer in slot B.
    for (std::size_t i = 0; i < l.size(); ++i) EXPECT_EQ(l[i].room, i == 1) << i;
}

TEST(PresetLayers, TheRoomLayer) {
    // Reads the text and returns the room flag of each layer in order.
    const auto room_of = [](const std::string& text) {
        Result<Layers> read = preset_layers(text, "x", "default");
        EXPECT_TRUE(read.ok());
        std::vector<bool> rooms;
        for (const LayerPreset& l : read->layers) rooms.push_back(l.room);
        return rooms;
    };
    EXPECT_EQ(room_of(R"({"layers": [{"slot": "A"}, {"slot": "B"}], "room": "B"})"), (std::vector<bool>{false, true}));
    // A room slot that no layer uses gives the room to the first layer.
    EXPECT_EQ(room_of(R"({"layers": [{"slot": "A"}, {"slot": "B"}], "room": "C"})"), (std::vector<bool>{true, false}));
    // Without "room", the first layer in the list carries it, whatever its slot.
    EXPECT_EQ(room_of(R"({"layers": [{"slot": "B"}, {"slot": "A"}]})"), (std::vector<bool>{true, false}));
    // Slot letters are case-sensitive: "b" matches no layer, so the first layer keeps the room.
    EXPECT_EQ(room_of(R"({"layers": [{}, {}], "room": "b"})"), (std::vector<bool>{true, false}));
}

TEST(PresetLayers, Errors) {
    // The error is prefixed with the name passed in.
    EXPECT_EQ(preset_layers(R"({"layers": []})", "Shimmer", "default").error(), "Shimmer: no layers in it");
    const std::string invalid = preset_layers("{\"params\": ", "preset file p.json", "default").error();
    // Malformed JSON gives "invalid <name>: " followed by the parser's text, without the library's
    // "[json.exception" tag.
    EXPECT_EQ(invalid.rfind("invalid preset file p.json: ", 0), 0u) << invalid;
    EXPECT_EQ(invalid.find("[json.exception"), std::string::npos) << invalid;
    // The first failing layer's error, and no layers.
    EXPECT_EQ(preset_layers(R"({"layers": [{"params": {"gain": 1}}, {"params": {"loudness": 1}}]})", "x", "default")
                  .error(),
              Params().set("loudness", 1).error());
    // A layer's unknown base fails the whole read with the base's own error.
    EXPECT_EQ(preset_layers(R"({"layers": [{"base": "nope"}]})", "x", "default").error(),
              params::preset("nope").error());
}

// The fixture supplies dir_, a scratch folder for the files written here.
class PresetFiles : public test_support::ScratchFolder {};

TEST_F(PresetFiles, LoadPresetLayersReadsTheWholeFile) {
    const auto path = dir_ / "my preset.json";
    // The stream is a temporary, so it is flushed and closed at the end of the statement, before
    // the load reads the file.
    std::ofstream(path) << R"({"base": "warm_grand", "params": {"gain": -2}})";
    Result<Layers> read = load_preset_layers(path, "default");
    ASSERT_TRUE(read.ok()) << read.error();
    Params expected = preset("warm_grand");
    ASSERT_TRUE(expected.set("gain", -2).ok());
    EXPECT_EQ(read->layers.at(0).params, expected);

    // Overwrites the same file with malformed JSON; the error names the file by its full path.
    std::ofstream(path) << "{]";
    EXPECT_EQ(load_preset_layers(path, "default").error().rfind("invalid preset file " + path.string() + ": ", 0), 0u);
    // A missing file fails at reading, with a different prefix from a parse error.
    EXPECT_EQ(load_preset_layers(dir_ / "none.json", "default").error(),
              "cannot read preset file " + (dir_ / "none.json").string() + ": No such file or directory");
}

// The table of built-in presets: name, family and description. The
// descriptions of "Candlelight" and "Paperclip" are the presets' own.
TEST(BuiltIns, TheListInOrder) {
    // A row with a null description checks only name and family.
    struct Row {
        const char* name;
        const char* family;
        const char* description;  // nullptr: free wording
    };
    const std::vector<Row> rows = {
        {"Brivelle Classic", "Concert & Classical", "The earlier Brivelle: a little warmer and softer-spoken, heard more from the side, even from soft to loud"},
        {"Sterling", "Concert & Classical", "A pristine concert piano: polished, even from the bottom to the top, every dynamic in reach"},
        {"Citadel", "Concert & Classical", "The biggest grand in a great hall: a bass that fills the room, a long bloom, and real power at full force"},
        {"Rosewood", "Concert & Classical", "A smaller grand: the Brivelle's full, clear sound from a somewhat shorter instrument"},
        {"Candlelight", "Concert & Classical", nullptr},
        {"Velvet Nocturne", "Intimate", "A soft, intimate grand for slow pieces and late at night: round felt, a long warm ring, a gentle touch"},
        {"Hush", "Intimate", "A felt piano right next to you: muffled and close, the hammers and the action heard, for quiet music"},
        {"Under the Lid", "Intimate", "The modern solo-piano sound: microphones inside, the hammers and the action heard, the strings ringing along, close without felt"},
        {"Coffeehouse", "Intimate", "A close, warm piano for a singer-songwriter: the middle forward, the top soft, sitting under a voice"},
        {"Quiet Thoughts", "Calm & Relaxing", "A natural grand played gently in a warm room: soft but clear, smooth at the top, even and still, for calm and relaxing music"},
        {"Front Parlor", "Uprights & Vintage", "The family upright in the front room: warm, woody and honest, a little unison movement"},
        {"Old Reliable", "Uprights & Vintage", "A worn old upright with a story: packed felt, a hard knock, a few keys gone out of tune"},
        {"Dusty Country", "Uprights & Vintage", "A roadhouse piano: loose unisons, bright and bouncy, played hard all night"},
        {"Rent Party", "Uprights & Vintage", "An upright for stride and boogie-woogie: punchy and tight, in tune, a clean low end for a busy left hand"},
        {"Spotlight", "Pop & Band", "A bright, clear pop piano that sits in a mix: even, crisp and close, the low end kept tidy"},
        {"Encore", "Pop & Band", "A big, bright, wide piano for arena ballads: full lows, a shining top, a long plate behind it"},
        {"Backline", "Pop & Band", "A firm piano that cuts through a band: hard hammers, a strong strike, the mud taken out"},
        {"Wired", "Pop & Band", "An electric grand of the '70s and '80s: strings heard through pickups, no soundboard, bright and narrow, a little chorus from its strings"},
        {"Footlights", "Pop & Band", "A bright, forward piano for musical theatre, heard from the pit: clear words in the middle, a theatre around it"},
        {"Crate Digger", "Pop & Band", "A piano as if sampled off an old record for hip-hop and lo-fi: narrow, the top and bottom trimmed, the middle forward, a touch of age"},
        {"Blue Smoke", "Jazz, Soul & Gospel", "A round, close piano in a small club: soft highs, a woody knock, chords that bloom"},
        {"After Hours", "Jazz, Soul & Gospel", "A soft, wide piano for neo-soul and late-night R&B: round hammers, a lush dark plate, a long pedal ring"},
        {"Montuno", "Jazz, Soul & Gospel", "A bright, tight, percussive piano for Latin and salsa: crisp strikes, quick dampers, short clean notes"},
        {"Sunday Morning", "Jazz, Soul & Gospel", "A full, bright church piano for gospel: big chords, ringing runs, a lively room"},
        {"Long Shadows", "Film & Ambient", "A dark piano for film: low and lingering, a second piano ringing on under the first, a long dark room"},
        {"Thunderhead", "Film & Ambient", "A dark, heavy grand for film: deep and cinematic, a piano that sits under the scene"},
        {"Glass Lake", "Film & Ambient", "A bell-like piano, pure and long: clear upper notes that ring on over a still room"},
        {"Upstairs Neighbor", "Film & Ambient", "A piano heard through the ceiling: muffled and boomy, a bit of the room; for a film scene where the music is in the story"},
        {"Shimmer", "Experimental", "Experimental: a piano with a glassy octave above it, airy and wide in a huge space"},
        {"Aurora", "Experimental", "Experimental: a piano that never stops, no dampers at all, every note ringing on like a bell into a vast space until they build a pad"},
        {"Ghost Strings", "Experimental", "Experimental: a distant, detuned piano that does not quite exist, its strings wavering in a dark cavern"},
        {"Thumbtack", "Experimental", "Experimental: a tack piano, metal in the hammers: a hard, metallic, jangly bite"},
        {"Paperclip", "Experimental", nullptr},
        {"Sunken", "Experimental", "Experimental: a piano under water: muffled and wavering, a deep, long, dark tail"},
    };
    const std::vector<BuiltIn>& list = built_ins();
    ASSERT_EQ(list.size(), rows.size());
    // Both calls return the same address, so the list is a single shared instance.
    EXPECT_EQ(&list, &built_ins()) << "built once and shared";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(list[i].name, rows[i].name) << i;
        EXPECT_EQ(list[i].family, rows[i].family) << i;
        if (rows[i].description) {
            EXPECT_EQ(list[i].description, rows[i].description) << i;
        }
        // No built-in name maps to "default" through selections::plain.
        EXPECT_NE(selections::plain(list[i].name), "default") << "no built-in is ever chosen in the player edition";
    }
    // Index 4 is "Candlelight", whose wording is free; it only has to mention 430, the tuning
    // checked in TellingRows.
    EXPECT_NE(list[4].description.find("430"), std::string::npos);
    // Index 32 is "Paperclip"; like the rest of its family, its description must open with
    // "Experimental: ".
    EXPECT_EQ(list[32].description.rfind("Experimental: ", 0), 0u);
}

TEST(BuiltIns, EveryTextIsACompleteSound) {
    // These three are read as two-layer sounds; every other built-in is one plain preset.
    const std::set<std::string> layered = {"Long Shadows", "Shimmer", "Ghost Strings"};
    for (const BuiltIn& b : built_ins()) {
        SCOPED_TRACE(b.name);
        const json value = json::parse(b.text);
        std::vector<const json*> sounds;
        if (layered.contains(b.name)) {
            // A layered text keeps base, params and room out of the top level, so each layer
            // stands on its own.
            EXPECT_FALSE(value.contains("base") || value.contains("params") || value.contains("room"));
            ASSERT_EQ(value["layers"].size(), 2u);
            for (const json& l : value["layers"]) {
                EXPECT_EQ(l["channels"], "all");
                sounds.push_back(&l);
            }
        } else {
            EXPECT_FALSE(value.contains("layers"));
            sounds.push_back(&value);
        }
        for (const json* s : sounds) {
            EXPECT_EQ((*s)["base"], "default");
            // Each sound names every knob in PARAMS and no others, which puts it over the
            // forty-knob threshold and on the complete-sound path.
            EXPECT_EQ((*s)["params"].size(), PARAMS.size());
            for (const ParamSpec& row : PARAMS) EXPECT_TRUE((*s)["params"].contains(std::string(row.name))) << row.name;
        }
        Result<Layers> read = preset_layers(b.text, b.name, "default");
        ASSERT_TRUE(read.ok()) << read.error();
        EXPECT_EQ(read->layered, layered.contains(b.name));
        // Every knob as the text names it: nothing was out of range or migrated.
        for (std::size_t k = 0; k < sounds.size(); ++k) {
            for (const ParamSpec& row : PARAMS) {
                // An exact match for every knob shows that the read neither clamped nor migrated
                // anything.
                EXPECT_EQ(read->layers[k].params.get(row.name), (*sounds[k])["params"][std::string(row.name)].get<double>())
                    << row.name;
            }
        }
        const std::optional<Bars> damper = curve_of(read->layers[0].params, "damper");
        if (b.name == "Aurora") {
            EXPECT_FALSE(value.contains("curves"));
            EXPECT_TRUE(read->layers[0].params.curves.empty());
        } else if (b.name == "Blue Smoke" || b.name == "After Hours") {
            // These two scale the default curve by their damper of 0.7746, rounded to four places.
            // For example, -0.1 gives -0.07746, rounded to -0.0775, and -0.7 gives -0.54222,
            // rounded to -0.5422.
            EXPECT_EQ(damper, (Bars{-0.0775, -0.1549, -0.1936, -0.2324, -0.2711, -0.3098, -0.3486, -0.5422}));
            EXPECT_EQ(read->layers[0].params.get("damper"), 0.7746);
        } else {
            // Every other sound, layer by layer, carries exactly the default damper curve and no
            // other curve.
            for (const LayerPreset& l : read->layers) EXPECT_EQ(curve_of(l.params, "damper"), kDefaultDamperCurve);
            for (const LayerPreset& l : read->layers) EXPECT_EQ(l.params.curves.size(), 1u);
        }
    }
}

TEST(BuiltIns, TellingRows) {
    // Finds a built-in by name, reads it and returns the given layer. An unknown name records a
    // failure and returns an empty layer.
    const auto sound = [](std::string_view name, std::size_t layer = 0) {
        for (const BuiltIn& b : built_ins()) {
            if (b.name == name) return preset_layers(b.text, b.name, "default").value().layers.at(layer);
        }
        ADD_FAILURE() << name;
        return LayerPreset{};
    };
    // One expectation per layer: the knobs that mark its character, and optionally how many knobs
    // it moves.
    struct Telling {
        std::string name;
        std::size_t layer;
        std::vector<std::pair<std::string, double>> values;
        std::optional<std::size_t> moved;  // knobs off their defaults
    };
    // The layered sounds leave the count empty and only check their telling knobs.
    const std::vector<Telling> rows = {
        {"Brivelle Classic", 0,
         {{"bell", 0.6}, {"velocity_curve", -0.03}, {"mic_inside", 0.5}, {"mic_ambient", 0.3}, {"presence", 4.2},
          {"reverb_amount", 0.22}, {"reverb_decay", 0.9}, {"reverb_size", 0.3}, {"reverb_predelay", 6},
          {"reverb_character", 6}, {"reverb_brightness", 0.55}, {"space_level", -0.2}},
         12},
        {"Candlelight", 0,
         {{"tuning", 430}, {"size", 0.45}, {"hammer_weight", 0.6}, {"unison", 1}, {"stretch", 0.6},
          {"sustain", 0.36}, {"aftersound", -26}, {"velocity_curve", 0}, {"reverb_amount", 0.12},
          {"reverb_decay", 0.7}, {"reverb_character", 4}, {"gain", -0.8}},
         37},
        {"Wired", 0,
         {{"body", 0}, {"soundboard", 0}, {"resonance", 0.2}, {"resonance_mix", 0.35}, {"width", 0.5},
          {"residual", 0.3}, {"polarization", 3}, {"mic_width", 0.5}, {"unison", 1.8}},
         38},
        {"Aurora", 0,
         {{"damper", 0}, {"top_dampers", 0}, {"damper_drop", 0}, {"treble_fall", 0}, {"sustain", 0.172},
          {"hf_sustain", 2.5}, {"bell", 1.6}, {"reverb_amount", 0.6}, {"reverb_decay", 9}, {"reverb_size", 1},
          {"reverb_predelay", 40}, {"reverb_character", 22}, {"gain", -5.7}},
         35},
        {"Long Shadows", 0,
         {{"sustain", 0.788}, {"body_low", 1}, {"body_ring", 1.6}, {"reverb_amount", 0.3}, {"reverb_decay", 2.5}},
         {}},
        {"Long Shadows", 1, {{"sustain", 0.9}, {"eq_4k", -6}, {"eq_8k", -9}}, {}},
        {"Shimmer", 0, {{"bell", 1.2}, {"purity", 0.8}, {"hf_sustain", 1.4}, {"reverb_decay", 5}}, {}},
        {"Shimmer", 1, {{"hardness", 0.25}, {"stretch", 0.3}, {"bell", 1}, {"eq_125", -6}}, {}},
        {"Ghost Strings", 0,
         {{"unison", 2.8}, {"variation", 50}, {"rattle", 0.05}, {"reverb_decay", 7}, {"reverb_character", 28}},
         {}},
        {"Ghost Strings", 1, {{"tuning", 437.5}, {"unison", 2.8}, {"sustain", 0.742}}, {}},
    };
    for (const Telling& t : rows) {
        const LayerPreset l = sound(t.name, t.layer);
        // Exact comparison: the values must be written in the text precisely as listed here.
        for (const auto& [knob, value] : t.values) EXPECT_EQ(l.params.get(knob), value) << t.name << " " << knob;
        if (t.moved) {
            EXPECT_EQ(off_defaults(l.params), *t.moved) << t.name;
        }
    }
    struct Setting {
        std::string name;
        std::size_t layer;
        unsigned slot;
        float level;
        int octave;
        float delay;
    };
    // In each layered sound, the second layer sits in slot B, quieter, shifted an octave and
    // delayed, while the first layer keeps all the defaults.
    for (const Setting& s : std::vector<Setting>{{"Long Shadows", 0, 0, 0, 0, 0},
                                                 {"Long Shadows", 1, 1, -6, -1, 25},
                                                 {"Shimmer", 0, 0, 0, 0, 0},
                                                 {"Shimmer", 1, 1, -7, 1, 15},
                                                 {"Ghost Strings", 0, 0, 0, 0, 0},
                                                 {"Ghost Strings", 1, 1, -10, -1, 40}}) {
        const LayerPreset l = sound(s.name, s.layer);
        EXPECT_EQ(l.slot, s.slot) << s.name;
        EXPECT_EQ(l.level, s.level) << s.name;
        EXPECT_EQ(l.octave, s.octave) << s.name;
        EXPECT_EQ(l.delay, s.delay) << s.name;
        EXPECT_EQ(l.channels, 0xFFFF) << s.name;
        EXPECT_EQ(l.room, s.layer == 0) << s.name << ": no top-level room, so the first layer";
    }
}
