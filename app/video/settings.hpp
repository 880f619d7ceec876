#pragma once
// What the make-video dialog remembers between runs: the line under the
// title, the colour scheme, the shape, the three extras, the background
// picture and the note colour, and for every picture ever used the note
// colour and crop positions chosen for it. The record lives in video.json in
// the maker's folder under the roaming application-data folder.
//
// Reading is tolerant: whatever the file holds becomes a usable record, a bad
// member falling back to its default alone. Writing merges: the file is read
// again just before it is replaced, and only the per-picture entries changed
// through this record overwrite what another process (or a later version)
// left there; members this version does not know survive. Nothing here
// reports an error: without a folder or a readable file the dialog simply
// starts from the defaults, and a failed write forgets.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/desktop/env.hpp"
#include "app/video/look.hpp"
#include "app/video/picture.hpp"

namespace corvalune::video {

// How a note colour was chosen. Only Eyedropper and Picker colours are
// painted; Theme stands for the theme's own colours.
enum class Way : std::uint8_t {
    Eyedropper,  // "From the picture"
    Picker,      // "Choose color…", the system colour chooser
    Theme,       // "From Colors"
};

struct NoteColour {
    Way way = Way::Theme;
    Colour colour;
    friend bool operator==(const NoteColour&, const NoteColour&) = default;
};

namespace hand {

// One picture's memory.
struct Kept {
    std::int64_t position_tall = 500;
    std::int64_t position_wide = 500;
    Colour colour;
    Way way = Way::Theme;
    friend bool operator==(const Kept&, const Kept&) = default;
};

}  // namespace hand

// The centre of a picture: the crop position when none was chosen.
inline constexpr std::int64_t kMiddle = 500;

struct Choices {
    // Stored in the file.
    std::uint64_t version = 1;
    std::string second;  // the line under the title
    ThemeName theme = ThemeName::Kelm;
    bool tag = true;         // the "Made with" line along the bottom
    bool card = true;        // the end card
    bool bar = true;         // the progress bar under the title
    bool landscape = false;  // wide 1920 x 1080 instead of tall 1080 x 1920
    std::optional<std::filesystem::path> picture;
    std::optional<NoteColour> note;
    // Per picture, by the picture's key (`picture_key`).
    std::map<std::string, hand::Kept> colours;

    // In memory only. The crop positions of the current picture, 0..1000:
    // tall for the tall shape, wide for the wide one.
    std::int64_t position_tall = kMiddle;
    std::int64_t position_wide = kMiddle;
    // Keys of `colours` changed through this record since it was made: the
    // entries that keep() writes over what the file holds.
    std::set<std::string> touched;

    friend bool operator==(const Choices&, const Choices&) = default;

    // The record that a JSON object stands for; never fails. An object that
    // reads strictly (every known member acceptable) is taken whole;
    // otherwise each bad member keeps its default, and unreadable per-picture
    // entries are dropped one by one.
    static Choices read(const nlohmann::json& object);

    // The remembered record: the defaults when there is no file, or its text
    // is not a JSON object; else read(). The process's own settings file
    // when no file is named.
    static Choices load();
    static Choices load(const std::optional<std::filesystem::path>& file);

    // The record the make-video dialog opens with: load(), then bring_back()
    // for the remembered picture, keeping the file's own note colour when it
    // has one.
    static Choices remembered();
    static Choices remembered(const std::optional<std::filesystem::path>& file);

    // Replaces the settings file with this record merged into what it holds
    // now (see the file's comment at the top). Errors are ignored.
    void keep() const;
    void keep(const std::optional<std::filesystem::path>& file) const;

    // Files the note colour and both crop positions under the current
    // picture's key and marks the key touched; nothing without a picture or
    // without a note colour.
    void keep_for_picture();

    // Brings back what was kept for the current picture: its note colour and
    // crop positions, or no note and the middle when there is none.
    void bring_back();
};

// The settings file: the roaming application-data folder + "Kelm Music Labs"
// + "video.json"; none when there is no such folder.
std::optional<std::filesystem::path> choices_file();
std::optional<std::filesystem::path> choices_file(const desktop::Env& env);

// A picture's key in `Choices::colours`: its path as UTF-8 text, each part
// that is not valid UTF-8 replaced by U+FFFD.
std::string picture_key(const std::filesystem::path& picture);

// The JSON object that keep() would write for the record on its own, before
// merging; none when the record holds text that is not valid UTF-8 (a picture
// path, the second line), which JSON cannot carry.
std::optional<nlohmann::json> to_json(const Choices& choices);

// The written form: two spaces of indentation per level, members in
// ascending order of their names, no newline at the end.
std::string written(const nlohmann::json& object);

}  // namespace corvalune::video
