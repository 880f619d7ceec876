/*
 * Tests the video settings record Choices end to end. choices_file picks the file's place from
 * environment variables. Choices::read parses a JSON value member by member, keeping defaults for
 * any member it cannot use, and to_json with written produces the sorted text. keep merges the
 * record into whatever file is already there. keep_for_picture, bring_back and remembered store
 * and restore a note colour and positions per picture, under keys made by picture_key.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/video/settings.hpp"
#include "engine/util/tests/scratch_folder.hpp"

using namespace corvalune;
using namespace corvalune::video;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The first function answers only names present in the map; the second, taking a path, always
// gives nullopt. The map is captured by value, so the Env outlives the argument.
desktop::Env variables(std::map<std::string, std::string> values) {
    return desktop::Env{
        [values](const std::string& name) -> std::optional<std::string> {
            const auto it = values.find(name);
            if (it == values.end()) return std::nullopt;
            return it->second;
        },
        [](const fs::path&) -> std::optional<std::string> { return std::nullopt; },
    };
}

std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Binary mode lets the byte-order mark, NUL and non-UTF-8 cases reach the file unchanged.
void put(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
}

// json::parse throws on malformed text, so from() is used only with well-formed JSON whose members
// are under test.
Choices from(const std::string& text) { return Choices::read(json::parse(text)); }

// The stored fields only: what a round trip through the file keeps.
Choices stored(Choices c) {
    // The top-level positions and the touched set are not kept by a round trip, so they are reset
    // here before comparing with what load or read returns.
    c.position_tall = kMiddle;
    c.position_wide = kMiddle;
    c.touched.clear();
    return c;
}

// A record with every stored field away from its default.
Choices everything() {
    // Non-ASCII text in the second line and the path exercises UTF-8 handling; the three kept
    // entries cover each Way, and the positions sit at the ends 0 and 1000.
    Choices c;
    c.version = 1;
    c.second = "Für Elise — live";
    c.theme = ThemeName::Light;
    c.tag = false;
    c.card = false;
    c.bar = false;
    c.landscape = true;
    c.picture = fs::path("/home/a/Bilder/Sonnenuntergang am Meer.jpg");
    c.note = NoteColour{Way::Eyedropper, Colour{200, 30, 7}};
    c.colours["/home/a/Bilder/Sonnenuntergang am Meer.jpg"] = hand::Kept{0, 1000, Colour{200, 30, 7}, Way::Eyedropper};
    c.colours["/tmp/b.png"] = hand::Kept{250, 750, Colour{0, 255, 128}, Way::Picker};
    c.colours["/tmp/c.png"] = hand::Kept{500, 500, Colour{1, 2, 3}, Way::Theme};
    c.position_tall = 0;
    c.position_wide = 1000;
    return c;
}

// The members are in alphabetical order with a two-space indent and no final newline; neither the
// top-level positions nor touched appear.
constexpr const char* kDefaultText = R"({
  "bar": true,
  "card": true,
  "colours": {},
  "landscape": false,
  "note": null,
  "picture": null,
  "second": "",
  "tag": true,
  "theme": "Kelm",
  "version": 1
})";

// XDG_CONFIG_HOME wins over HOME; HOME alone gives HOME/.config, and with neither set there is no
// file at all.
TEST(SettingsFile, LivesInTheMakersFolderUnderTheRoamingFolder) {
    EXPECT_EQ(choices_file(variables({{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/a"}})),
              fs::path("/cfg/Kelm Music Labs/video.json"));
    EXPECT_EQ(choices_file(variables({{"HOME", "/home/a"}})), fs::path("/home/a/.config/Kelm Music Labs/video.json"));
    EXPECT_EQ(choices_file(variables({})), std::nullopt);
}

TEST(SettingsFile, DefaultsAreTallDarkWithEveryExtraAndNoPicture) {
    const Choices c = Choices::load(std::nullopt);
    EXPECT_EQ(c, Choices{});
    EXPECT_EQ(c.version, 1u);
    EXPECT_EQ(c.second, "");
    EXPECT_EQ(c.theme, ThemeName::Kelm);
    EXPECT_TRUE(c.tag && c.card && c.bar);
    EXPECT_FALSE(c.landscape);
    EXPECT_FALSE(c.picture);
    EXPECT_FALSE(c.note);
    EXPECT_TRUE(c.colours.empty());
    EXPECT_EQ(c.position_tall, 500);
    EXPECT_EQ(c.position_wide, 500);
}

// The top-level position_tall of 10 and the touched set are left out of the text; positions appear
// only inside each colours entry.
TEST(SettingsFile, WrittenFormIsSortedAndIndentedByTwo) {
    EXPECT_EQ(written(*to_json(Choices{})), kDefaultText);

    Choices c;
    c.picture = fs::path("/p/x.png");
    c.note = NoteColour{Way::Picker, Colour{1, 2, 3}};
    c.colours["/p/x.png"] = hand::Kept{10, 990, Colour{1, 2, 3}, Way::Picker};
    c.position_tall = 10;
    c.touched.insert("/p/x.png");
    EXPECT_EQ(written(*to_json(c)), R"({
  "bar": true,
  "card": true,
  "colours": {
    "/p/x.png": {
      "colour": [
        1,
        2,
        3
      ],
      "position_tall": 10,
      "position_wide": 990,
      "way": "Picker"
    }
  },
  "landscape": false,
  "note": {
    "colour": [
      1,
      2,
      3
    ],
    "way": "Picker"
  },
  "picture": "/p/x.png",
  "second": "",
  "tag": true,
  "theme": "Kelm",
  "version": 1
})");
}

// The maker folder under dir_ does not exist at first, so tests that call keep without creating it
// show that keep creates parent folders.
class SettingsKeep : public test_support::ScratchFolder {
protected:
    fs::path file() const { return dir_ / "Kelm Music Labs" / "video.json"; }
};

TEST_F(SettingsKeep, RoundTripKeepsEveryStoredField) {
    const Choices c = everything();
    c.keep(file());
    const std::string first = slurp(file());
    EXPECT_FALSE(first.ends_with('\n'));

    // Loading gives back everything except what stored() resets.
    const Choices back = Choices::load(file());
    EXPECT_EQ(back, stored(c));

    // Keeping what was read writes the same bytes.
    back.keep(file());
    EXPECT_EQ(slurp(file()), first);

    // Every theme and way survives the trip.
    for (const ThemeName theme : {ThemeName::Kelm, ThemeName::Warm, ThemeName::Light}) {
        for (const Way way : {Way::Eyedropper, Way::Picker, Way::Theme}) {
            // The file is removed each time, so keep writes d alone instead of merging it with the
            // previous pass.
            fs::remove(file());
            Choices d;
            d.theme = theme;
            d.note = NoteColour{way, Colour{9, 8, 7}};
            d.keep(file());
            EXPECT_EQ(Choices::load(file()), d);
        }
    }
}

TEST_F(SettingsKeep, NoFolderMeansNothingReadOrWritten) {
    // With no path, keep writes nothing and load gives the defaults.
    everything().keep(std::nullopt);
    EXPECT_TRUE(fs::is_empty(dir_));
    EXPECT_EQ(Choices::load(std::nullopt), Choices{});
}

TEST_F(SettingsKeep, DamagedOrForeignFilesReadAsDefaults) {
    // Each damaged text carries a Warm theme, so any partial read would differ from the defaults.
    // The NUL case passes a length of 24, which keeps the embedded NUL and the junk after it in
    // the string.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"not JSON", "theme = Warm"},
        {"cut short", R"({"theme": "Warm", "tag": fal)"},
        {"an array", R"([{"theme": "Warm"}])"},
        {"a string", R"("Warm")"},
        {"null", "null"},
        {"not UTF-8", "{\"second\": \"caf\xE9\", \"theme\": \"Warm\"}"},
        {"a byte-order mark", "\xEF\xBB\xBF{\"theme\": \"Warm\"}"},
        {"a NUL and more after the object", std::string("{\"theme\": \"Warm\"}\0, junk", 24)},
        {"a number too large for a double", R"({"theme": "Warm", "x": 1e400})"},
    };
    fs::create_directories(file().parent_path());
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        put(file(), text);
        EXPECT_EQ(Choices::load(file()), Choices{});
    }
    EXPECT_EQ(Choices::load(dir_ / "missing.json"), Choices{});
    // A folder in place of the file also reads as defaults rather than failing.
    EXPECT_EQ(Choices::load(dir_), Choices{});  // a folder, not a file
}

struct ReadCase {
    const char* what;
    const char* text;
    Choices expected;
};

// The parameter is an abbreviated template, so each lambda applies its one change to a default
// record.
Choices with(auto change) {
    Choices c;
    change(c);
    return c;
}

// A member of the wrong type or value falls back to its default alone, while its neighbours are
// still read. A version must be a non-negative whole number written without a fraction or
// exponent, and note colours must be three whole numbers from 0 to 255. Positions are instead
// rounded and clamped to 0..1000, and a non-number becomes 500.
TEST(SettingsRead, BadMembersFallBackAloneAndGoodOnesStay) {
    const std::vector<ReadCase> cases = {
        {"a theme of another name beside a good shape", R"({"theme": "Dark", "landscape": true})",
         with([](Choices& c) { c.landscape = true; })},
        {"themes match case", R"({"theme": "warm", "second": "x"})", with([](Choices& c) { c.second = "x"; })},
        {"a string for a switch", R"({"tag": "yes", "card": false})", with([](Choices& c) { c.card = false; })},
        {"a number for a switch", R"({"bar": 0, "landscape": 1})", Choices{}},
        {"a version with a fraction", R"({"version": 1.0, "theme": "Warm"})",
         with([](Choices& c) { c.theme = ThemeName::Warm; })},
        {"a version with an exponent", R"({"version": 7e0})", Choices{}},
        {"a negative version", R"({"version": -1, "bar": false})", with([](Choices& c) { c.bar = false; })},
        {"a later version", R"({"version": 7})", with([](Choices& c) { c.version = 7; })},
        {"the largest version", R"({"version": 18446744073709551615})",
         with([](Choices& c) { c.version = 18446744073709551615u; })},
        {"a number for the second line", R"({"second": 3, "theme": "Light"})",
         with([](Choices& c) { c.theme = ThemeName::Light; })},
        {"a number for the picture", R"({"picture": 5, "second": "s"})", with([](Choices& c) { c.second = "s"; })},
        {"a null picture", R"({"picture": null, "note": null})", Choices{}},
        {"a note without a colour", R"({"note": {"way": "Picker"}, "tag": false})",
         with([](Choices& c) { c.tag = false; })},
        {"a note of an unknown way", R"({"note": {"way": "picker", "colour": [1, 2, 3]}})", Choices{}},
        {"a note colour of two numbers", R"({"note": {"way": "Picker", "colour": [1, 2]}})", Choices{}},
        {"a note colour of four numbers", R"({"note": {"way": "Picker", "colour": [1, 2, 3, 4]}})", Choices{}},
        {"a note colour above 255", R"({"note": {"way": "Picker", "colour": [1, 2, 256]}})", Choices{}},
        {"a note colour below 0", R"({"note": {"way": "Picker", "colour": [-1, 2, 3]}})", Choices{}},
        {"a note colour with a fraction", R"({"note": {"way": "Picker", "colour": [1.0, 2, 3]}})", Choices{}},
        {"a note as a string", R"({"note": "Picker"})", Choices{}},
        {"a good note with members of other names",
         R"({"note": {"way": "Eyedropper", "colour": [0, 128, 255], "alpha": 3}})",
         with([](Choices& c) { c.note = NoteColour{Way::Eyedropper, Colour{0, 128, 255}}; })},
        {"members of other names", R"({"speed": 2, "theme": "Warm", "future": {"a": [1]}})",
         with([](Choices& c) { c.theme = ThemeName::Warm; })},
        {"colours that are not an object", R"({"colours": [1, 2], "tag": false})",
         with([](Choices& c) { c.tag = false; })},
        {"positions out of range, fractional and of other types",
         R"({"colours": {
               "/a.png": {"way": "Picker", "colour": [1, 2, 3], "position_tall": 1200},
               "/b.png": {"way": "Theme", "colour": [4, 5, 6], "position_tall": -3, "position_wide": 499.5},
               "/c.png": {"way": "Eyedropper", "colour": [7, 8, 9], "position_tall": "left", "position_wide": null},
               "/d.png": {"way": "Picker", "colour": [0, 0, 0], "position_tall": -0.5, "position_wide": 1e300},
               "/e.png": {"way": "Picker", "colour": [0, 0, 0], "position_tall": 18446744073709551615,
                          "position_wide": -9223372036854775808}}})",
         with([](Choices& c) {
             // 1200 is clamped to 1000, and the missing position_wide takes 500.
             c.colours["/a.png"] = hand::Kept{1000, 500, Colour{1, 2, 3}, Way::Picker};
             // -3 is clamped to 0, and 499.5 rounds to 500.
             c.colours["/b.png"] = hand::Kept{0, 500, Colour{4, 5, 6}, Way::Theme};
             // A string and a null are not numbers, so both positions take 500.
             c.colours["/c.png"] = hand::Kept{500, 500, Colour{7, 8, 9}, Way::Eyedropper};
             // -0.5 rounds and clamps to 0, and 1e300 clamps to 1000.
             c.colours["/d.png"] = hand::Kept{0, 1000, Colour{0, 0, 0}, Way::Picker};
             // The largest unsigned 64-bit value clamps to 1000, and the most negative signed one
             // to 0.
             c.colours["/e.png"] = hand::Kept{1000, 0, Colour{0, 0, 0}, Way::Picker};
         })},
        {"unreadable entries are dropped one by one",
         R"({"theme": "Dark", "colours": {
               "/good.png": {"way": "Picker", "colour": [1, 2, 3], "position_wide": 400.4},
               "/no-colour.png": {"way": "Picker", "position_tall": 10},
               "/no-way.png": {"colour": [1, 2, 3]},
               "/bad-way.png": {"way": "picker", "colour": [1, 2, 3]},
               "/number.png": 7}})",
         with([](Choices& c) { c.colours["/good.png"] = hand::Kept{500, 400, Colour{1, 2, 3}, Way::Picker}; })},
    };
    // SCOPED_TRACE names the failing case in the test output.
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(from(c.text), c.expected);
    }
}

TEST(SettingsRead, StrictlyReadableObjectIsTakenWhole) {
    const Choices c = everything();
    // A value produced by to_json reads back as the record minus what stored() resets.
    EXPECT_EQ(Choices::read(*to_json(c)), stored(c));
    // Not an object at all: the defaults.
    EXPECT_EQ(Choices::read(json::array({1, 2})), Choices{});
}

// keep starts from the file's own object: members the record does not model survive, and so does
// an entry it could not read. Entries it did read are rewritten in its form, so the unknown
// "shine" member is dropped and position_wide gains 500. Only the touched entry takes the record's
// values.
TEST_F(SettingsKeep, MergeKeepsWhatTheRecordDoesNotKnow) {
    fs::create_directories(file().parent_path());
    put(file(), R"({
  "version": 7,
  "theme": "Warm",
  "speed": [1, {"x": 2.5}],
  "colours": {
    "/other.png": {"way": "Picker", "colour": [9, 9, 9], "position_tall": 100, "shine": true},
    "/broken.png": {"way": "Picker", "position_tall": 10},
    "/mine.png": {"way": "Picker", "colour": [1, 1, 1]}
  },
  "colours_extra": null
})");
    Choices c = Choices::load(file());
    EXPECT_EQ(c.version, 7u);
    EXPECT_EQ(c.theme, ThemeName::Warm);
    EXPECT_EQ(c.colours.count("/broken.png"), 0u);

    c.theme = ThemeName::Light;
    c.picture = fs::path("/mine.png");
    c.note = NoteColour{Way::Eyedropper, Colour{5, 6, 7}};
    c.position_tall = 42;
    // This stores the current note and positions under the picture's key and marks that key as
    // touched; position_wide is still the default 500.
    c.keep_for_picture();
    c.keep(file());

    const json out = json::parse(slurp(file()));
    EXPECT_EQ(out["version"], 7);
    EXPECT_EQ(out["theme"], "Light");
    EXPECT_EQ(out["speed"], json::parse(R"([1, {"x": 2.5}])"));
    EXPECT_EQ(out["colours_extra"], nullptr);
    // An entry it could not read stays as it was; one it could read is
    // written as read; the touched one is the record's.
    EXPECT_EQ(out["colours"]["/broken.png"], json::parse(R"({"way": "Picker", "position_tall": 10})"));
    EXPECT_EQ(out["colours"]["/other.png"],
              json::parse(R"({"way": "Picker", "colour": [9, 9, 9], "position_tall": 100, "position_wide": 500})"));
    EXPECT_EQ(out["colours"]["/mine.png"],
              json::parse(R"({"way": "Eyedropper", "colour": [5, 6, 7], "position_tall": 42, "position_wide": 500})"));
}

// Both records are loaded before either one writes, so the second never saw /a.png, yet its keep
// merges onto the file the first wrote.
TEST_F(SettingsKeep, AnotherProcessesPictureChoicesAreNotUndone) {
    // Two dialogs open on the same file; each changes one picture.
    Choices first = Choices::load(file());
    Choices second = Choices::load(file());

    first.picture = fs::path("/a.png");
    first.note = NoteColour{Way::Picker, Colour{1, 0, 0}};
    first.keep_for_picture();
    first.keep(file());

    second.picture = fs::path("/b.png");
    second.note = NoteColour{Way::Picker, Colour{0, 1, 0}};
    second.keep_for_picture();
    second.bar = false;
    second.keep(file());

    const Choices now = Choices::load(file());
    EXPECT_EQ(now.colours.at("/a.png").colour, (Colour{1, 0, 0}));
    EXPECT_EQ(now.colours.at("/b.png").colour, (Colour{0, 1, 0}));
    // The last writer's top-level choices win.
    EXPECT_FALSE(now.bar);
    EXPECT_EQ(now.picture, fs::path("/b.png"));

    // An entry the record holds but did not change through itself does not
    // overwrite the file's newer one.
    Choices stale = now;
    stale.touched.clear();
    Choices fresh = now;
    fresh.picture = fs::path("/a.png");
    fresh.note = NoteColour{Way::Picker, Colour{7, 7, 7}};
    fresh.keep_for_picture();
    fresh.keep(file());
    stale.keep(file());
    EXPECT_EQ(Choices::load(file()).colours.at("/a.png").colour, (Colour{7, 7, 7}));

    // A touched key whose entry is gone from the record changes nothing.
    Choices gone = Choices::load(file());
    gone.touched.insert("/a.png");
    gone.colours.erase("/a.png");
    gone.keep(file());
    EXPECT_EQ(Choices::load(file()).colours.at("/a.png").colour, (Colour{7, 7, 7}));
}

// Whenever a file exists, the written version comes from the file: its value if it is a positive
// whole number, otherwise 1. The record's 3 is never written in these cases, not even for an empty
// object.
TEST_F(SettingsKeep, VersionOfTheFileIsKept) {
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {R"({"version": 7})", 7},   {R"({"version": 1.0})", 1}, {R"({"version": 0})", 1},
        {R"({"version": -4})", 1},  {R"({"version": "2"})", 1}, {R"({})", 1},
    };
    fs::create_directories(file().parent_path());
    for (const auto& [text, version] : cases) {
        SCOPED_TRACE(text);
        put(file(), text);
        Choices c;
        c.version = 3;  // the record's own number gives way to the file's
        c.keep(file());
        const json out = json::parse(slurp(file()));
        // The version must be written as an integer, so the 1.0 case comes out as 1, not 1.0.
        EXPECT_TRUE(out["version"].is_number_unsigned() || out["version"].is_number_integer());
        EXPECT_EQ(out["version"].get<std::uint64_t>(), version);
    }
    // Without a file the record's own number is written.
    fs::remove(file());
    Choices c;
    c.version = 3;
    c.keep(file());
    EXPECT_EQ(json::parse(slurp(file()))["version"], 3);
}

// A file whose top level is not a readable object is not merged; it is overwritten with the
// record's own text, here the defaults.
TEST_F(SettingsKeep, ForeignFileIsReplacedWhole) {
    fs::create_directories(file().parent_path());
    for (const std::string text : {R"([1, 2, 3])", "not json at all", "\xFF\xFE{}"}) {
        put(file(), text);
        Choices{}.keep(file());
        EXPECT_EQ(slurp(file()), kDefaultText);
    }
}

// A path or second line that is not valid UTF-8 makes to_json give nothing, and keep then leaves
// the existing file byte for byte.
TEST_F(SettingsKeep, TextJsonCannotCarryIsNotWritten) {
    fs::create_directories(file().parent_path());
    put(file(), "{\"theme\": \"Warm\"}");
    Choices c;
    c.picture = fs::path("/home/a/caf\xE9.png");  // a Latin-1 name
    c.keep(file());
    EXPECT_EQ(slurp(file()), "{\"theme\": \"Warm\"}");

    Choices d;
    d.second = "caf\xE9";
    d.keep(file());
    EXPECT_EQ(slurp(file()), "{\"theme\": \"Warm\"}");
    EXPECT_FALSE(to_json(d));
}

TEST_F(SettingsKeep, FailedWriteIsForgotten) {
    // The target is a folder: the rename fails, and nothing is reported.
    fs::create_directories(file());
    everything().keep(file());
    EXPECT_TRUE(fs::is_directory(file()));
    // The parent holds only the folder, so a failed keep leaves no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator{}), 1);
}

// keep_for_picture does nothing unless both a picture and a note are set: the record is unchanged
// and touched stays empty.
TEST(SettingsPicture, KeepForPictureNeedsAPictureAndANote) {
    Choices none;
    none.note = NoteColour{Way::Picker, Colour{1, 2, 3}};
    none.keep_for_picture();
    EXPECT_EQ(none, with([](Choices& c) { c.note = NoteColour{Way::Picker, Colour{1, 2, 3}}; }));

    Choices no_note;
    no_note.picture = fs::path("/a.png");
    no_note.keep_for_picture();
    EXPECT_TRUE(no_note.colours.empty());
    EXPECT_TRUE(no_note.touched.empty());
}

// bring_back restores a picture's kept note and positions. A picture with no entry, or no picture
// at all, clears the note and resets both positions to 500.
TEST(SettingsPicture, KeptChoicesComeBackWithTheirPicture) {
    Choices c;
    c.picture = fs::path("/a.png");
    c.note = NoteColour{Way::Eyedropper, Colour{10, 20, 30}};
    c.position_tall = 100;
    c.position_wide = 900;
    c.keep_for_picture();
    EXPECT_EQ(c.colours.at("/a.png"), (hand::Kept{100, 900, Colour{10, 20, 30}, Way::Eyedropper}));
    // The key is recorded in touched, which is what makes a later keep write this entry over the
    // file's.
    EXPECT_EQ(c.touched, std::set<std::string>{"/a.png"});

    // A later change replaces the entry.
    c.position_tall = 300;
    c.keep_for_picture();
    EXPECT_EQ(c.colours.at("/a.png").position_tall, 300);

    // A picture never used before: no note, the middle.
    c.picture = fs::path("/new.png");
    c.bring_back();
    EXPECT_FALSE(c.note);
    EXPECT_EQ(c.position_tall, 500);
    EXPECT_EQ(c.position_wide, 500);

    c.picture = fs::path("/a.png");
    c.bring_back();
    EXPECT_EQ(c.note, (NoteColour{Way::Eyedropper, Colour{10, 20, 30}}));
    EXPECT_EQ(c.position_tall, 300);
    EXPECT_EQ(c.position_wide, 900);

    c.picture.reset();
    c.bring_back();
    EXPECT_FALSE(c.note);
    EXPECT_EQ(c.position_tall, 500);
}

// Invalid bytes become the replacement character. A sequence that starts validly but is cut short
// gives one replacement, while each byte of an overlong form or a surrogate gives its own, as the
// two- and three-replacement cases show.
TEST(SettingsPicture, KeysReplaceWhatIsNotUtf8) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/plain/ascii.png", "/plain/ascii.png"},
        {"/Bilder/Müll/ß.jpg", "/Bilder/Müll/ß.jpg"},
        {"/caf\xE9.png", "/caf\xEF\xBF\xBD.png"},
        // A lone continuation byte, a cut sequence, an overlong form, a
        // surrogate and a byte that never begins a character.
        {"/\x80.png", "/\xEF\xBF\xBD.png"},
        {"/\xE2\x82.png", "/\xEF\xBF\xBD.png"},
        {"/\xC0\xAF.png", "/\xEF\xBF\xBD\xEF\xBF\xBD.png"},
        {"/\xED\xA0\x80.png", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.png"},
        {"/\xFF", "/\xEF\xBF\xBD"},
        {"/\xF0\x9F\x8E\xB9 piano.png", "/\xF0\x9F\x8E\xB9 piano.png"},
        {"/\xF0\x9F\x8E", "/\xEF\xBF\xBD"},
    };
    for (const auto& [path, key] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(picture_key(fs::path(path)), key);
    }

    // Two paths that differ only in bytes that are not text share a key.
    Choices c;
    c.picture = fs::path("/x\xE9.png");
    c.note = NoteColour{Way::Picker, Colour{1, 2, 3}};
    c.keep_for_picture();
    c.picture = fs::path("/x\xFC.png");
    c.bring_back();
    EXPECT_EQ(c.note, (NoteColour{Way::Picker, Colour{1, 2, 3}}));
    EXPECT_EQ(c.colours.size(), 1u);
}

// remembered loads the file and restores the current picture's positions from its entry. A
// top-level note in the file takes precedence over the entry's colour, as the Theme case shows,
// while a picture without an entry gives no note and positions of 500.
TEST_F(SettingsKeep, DialogOpensWithThePicturesMemoryAndTheFilesNote) {
    fs::create_directories(file().parent_path());
    const std::string entry =
        R"("/a.png": {"way": "Picker", "colour": [1, 2, 3], "position_tall": 10, "position_wide": 20})";

    put(file(), R"({"picture": "/a.png", "colours": {)" + entry + "}}");
    Choices c = Choices::remembered(file());
    EXPECT_EQ(c.note, (NoteColour{Way::Picker, Colour{1, 2, 3}}));
    EXPECT_EQ(c.position_tall, 10);
    EXPECT_EQ(c.position_wide, 20);

    put(file(), R"({"picture": "/a.png", "note": {"way": "Theme", "colour": [0, 0, 0]}, "colours": {)" + entry + "}}");
    c = Choices::remembered(file());
    EXPECT_EQ(c.note, (NoteColour{Way::Theme, Colour{0, 0, 0}}));
    EXPECT_EQ(c.position_tall, 10);

    put(file(), R"({"picture": "/b.png", "colours": {)" + entry + "}}");
    c = Choices::remembered(file());
    EXPECT_FALSE(c.note);
    EXPECT_EQ(c.position_tall, 500);

    EXPECT_EQ(Choices::remembered(std::nullopt), Choices{});
}

}  // namespace
