/*
 * Registers the thirteen make-video options with CLI11 and reads back what was parsed. `add` walks
 * `kSpecs` in order. It gives each option its help, its value name, exactly one expected value and
 * a validator built from `fault` for the spec's kind, and ties every option marked `needs_video`
 * to `--make-video`. `read` later takes each option's first result from the group and converts
 * positions and ports with `decimal`. `add` must run on the command before parsing and `read`
 * after, since `read` finds the group by `kGroup` and each option by its name.
 */
#include "app/video/options.hpp"

#include <CLI/CLI.hpp>

#include <array>
#include <charconv>
#include <limits>
#include <span>
#include <type_traits>

#include "app/osc/utf8.hpp"

namespace corvalune::video {
namespace {

// How the parser takes an option's value.
enum class Kind {
    path,      // any bytes
    text,      // UTF-8
    position,  // a whole number of 64 bits
    port,      // 0..65535
};

// One row of `kSpecs`: `kind` chooses the check in `fault`, `value_name` is what the help shows,
// and `needs_video` makes the option valid only alongside `--make-video`.
struct Spec {
    std::string_view name;
    std::string_view value_name;
    Kind kind;
    bool needs_video;
    std::string_view help;
};

// In the order of the help. Every option takes exactly one value and has no
// short form and no default.
constexpr std::array<Spec, 13> kSpecs{{
    {"--make-video", "FILE", Kind::path, false, "Make a song video of this MIDI file (Ostrevik's Make video…)"},
    {"--title", "TITLE", Kind::text, true, "The video's title (with --make-video)"},
    {"--second-line", "SECOND_LINE", Kind::text, true, "The line under the title (with --make-video)"},
    {"--colors", "COLORS", Kind::text, true, "The colors: Kelm, Warm or Light (with --make-video)"},
    {"--shape", "SHAPE", Kind::text, false, "vertical or landscape (with --make-video or --picture-color)"},
    {"--folder", "FOLDER", Kind::text, true,
     "Where the video is saved: ostrevik (Documents/Ostrevik/videos) or corvalune (Documents/Corvalune/videos, "
     "the first) (with --make-video)"},
    {"--tag", "TAG", Kind::text, true, "The \"Made with\" line along the bottom: on or off (with --make-video)"},
    {"--end-card", "END_CARD", Kind::text, true, "The end card: on or off (with --make-video)"},
    {"--progress-bar", "PROGRESS_BAR", Kind::text, true,
     "The progress bar under the title: on or off (with --make-video)"},
    {"--picture", "FILE", Kind::path, true,
     "A JPEG or PNG picture behind the falling notes, by its whole path (with --make-video)"},
    {"--picture-position", "0..1000", Kind::position, true,
     "Which part of the picture the video shows, 0 to 1000 along the cropped direction (0 the left or top edge, "
     "500 the middle, as when left out; out of range: clamped) (with --make-video)"},
    {"--note-color", "#RRGGBB", Kind::text, true,
     "The falling notes' and lit keys' colour with a picture: #RRGGBB, or colors (the theme's, as when left "
     "out) (with --make-video)"},
    {"--reply-port", "REPLY_PORT", Kind::port, false,
     "Send the video's news (/cv/video), or the picture's colour (/cv/picture_color), to this UDP port on "
     "127.0.0.1 (with --make-video or --picture-color)"},
}};

// Decimal digits with an optional sign ('-' only where T has negatives), as
// a whole T; none for any other text or a number out of T's range.
template <typename T>
std::optional<T> decimal(std::string_view text) {
    // `from_chars` takes a leading '-' but not a '+', so a '+' is stripped here first. The digit
    // check then refuses "+" alone and "+-1", which would otherwise parse as a negative. Example:
    // "+42" becomes "42", giving 42.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    }
    T value{};
    // For an unsigned T, "-1" fails here. A number past T's range, such as "70000" for a port,
    // gives `result_out_of_range` and so none.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used, so "12abc" is refused rather than read as 12.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string in_quotes(const std::string& value) { return "'" + value + "'"; }

// The parser's refusal of a value, or an empty text when it is of its kind.
std::string fault(Kind kind, const std::string& value) {
    switch (kind) {
        // A path may hold any bytes, so it passes unchecked.
        case Kind::path:
            break;
        case Kind::text: {
            // `valid_utf8` works on bytes, so the string's chars are viewed as unsigned bytes.
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data());
            if (!osc::valid_utf8(std::span(bytes, value.size()))) return "the value is not valid UTF-8 text";
            break;
        }
        case Kind::position:
            if (!decimal<std::int64_t>(value)) {
                return "the value " + in_quotes(value) + " is not a whole number from " +
                       std::to_string(std::numeric_limits<std::int64_t>::min()) + " to " +
                       std::to_string(std::numeric_limits<std::int64_t>::max());
            }
            break;
        case Kind::port:
            if (!decimal<std::uint16_t>(value))
                return "the value " + in_quotes(value) + " is not a port number from 0 to 65535";
            break;
    }
    // CLI11 takes an empty message from a validator as acceptance; any other text becomes the
    // parse error.
    return {};
}

// The one value of an option, when it was given.
std::optional<std::string> given(const CLI::App& group, std::string_view name) {
    const CLI::Option* option = group.get_option(std::string(name));
    // An option given no times yields none; with one expected value, the first result is the only
    // one.
    if (option->count() == 0 || option->results().empty()) return std::nullopt;
    return option->results().front();
}

template <typename T>
std::optional<T> given_number(const CLI::App& group, std::string_view name) {
    const auto text = given(group, name);
    // The validator already refused text that `decimal` cannot read for the same type, so none
    // here comes from an option that was not given.
    return text ? decimal<T>(*text) : std::nullopt;
}

std::optional<std::filesystem::path> given_path(const CLI::App& group, std::string_view name) {
    const auto text = given(group, name);
    if (!text) return std::nullopt;
    return std::filesystem::path(*text);
}

}  // namespace

void MakeVideoArgs::add(CLI::App& command) {
    // The group is named `kGroup` so that `read` can find it again after parsing.
    CLI::App* group = command.add_option_group(std::string(kGroup), "Making a song video without the dialog");
    CLI::Option* video = nullptr;
    for (const Spec& spec : kSpecs) {
        CLI::Option* option = group->add_option(std::string(spec.name));
        option->description(std::string(spec.help))->type_name(std::string(spec.value_name))->expected(1);
        // The check adds no words to the help: the value names say what is taken.
        const Kind kind = spec.kind;
        // The lambda copies `kind`, since `spec` is a loop variable and the validator runs later,
        // during parsing.
        option->check(CLI::Validator([kind](std::string& value) { return fault(kind, value); }, ""));
        // `video` is set only once the `--make-video` spec has been passed. It is still null for
        // any `needs_video` spec listed before it, so `--make-video` must stay ahead of those in
        // `kSpecs`.
        if (spec.needs_video) option->needs(video);
        if (spec.name == "--make-video") video = option;
    }
}

MakeVideoArgs MakeVideoArgs::read(const CLI::App& command) {
    // This dereferences the group without a check, so `add` must have been called on the same
    // command.
    const CLI::App& g = *command.get_option_group(std::string(kGroup));
    return MakeVideoArgs{
        .make_video = given_path(g, "--make-video"),
        .title = given(g, "--title"),
        .second_line = given(g, "--second-line"),
        .colors = given(g, "--colors"),
        .shape = given(g, "--shape"),
        .folder = given(g, "--folder"),
        .tag = given(g, "--tag"),
        .end_card = given(g, "--end-card"),
        .progress_bar = given(g, "--progress-bar"),
        .picture = given_path(g, "--picture"),
        .picture_position = given_number<std::int64_t>(g, "--picture-position"),
        .note_color = given(g, "--note-color"),
        .reply_port = given_number<std::uint16_t>(g, "--reply-port"),
    };
}

}  // namespace corvalune::video
