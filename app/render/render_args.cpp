/*
 * Declares the render command's options and turns what the parser collected into a typed
 * RenderArgs. render_options builds the full list once, on its first call: input and output, then
 * the sound options, then the tail specs. The parser, the checks and read_render_args all share
 * that same list. kRenderTail is indexed through the unnamed enum, whose order must match the
 * array. read_render_args reads the sound options first, then each tail option in turn, and
 * returns the first error it meets.
 */
#include "app/render/render_args.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/dsp/loudness.hpp"
#include "engine/util/number_text.hpp"

namespace corvalune::app {

namespace {

// These are in the order of Format's values. read_render_args stores the index of the matching
// name as a Format, and name_of reads the name back by that index.
constexpr std::array<opts::Choice, 3> kFormats = {{{"f32", ""}, {"s24", ""}, {"s16", ""}}};

const opts::Spec kInput{.long_name = "input",
                        .value_name = "INPUT",
                        .help = "Input MIDI file",
                        .positional = true,
                        .required = true};
const opts::Spec kOutput{.short_name = 'o',
                         .long_name = "output",
                         .value_name = "OUTPUT",
                         .help = "Output file: .flac (lossless, about half the size) or .wav",
                         .required = true};

// Positions in kRenderTail: adding or moving a spec there means moving its name here too.
enum : std::size_t { kLegacy, kThreads, kRate, kFormat, kChannel, kMaxTail, kNormalize, kLoudness, kReport, kLoadReport };

const std::array<opts::Spec, 10> kRenderTail = {{
    {.long_name = "legacy",
     .help = "Use the previous whole-song renderers (multi-threaded) instead of the streaming engine for synth and "
             "built-in sample playback (same sound, much slower)"},
    {.long_name = "threads",
     .value_name = "THREADS",
     .help = "Worker threads for the legacy renderers",
     .fallback = "2"},
    {.long_name = "rate", .value_name = "RATE", .help = "Sample rate in Hz", .fallback = "48000"},
    {.long_name = "format", .value_name = "FORMAT", .fallback = "f32", .choices = kFormats, .text = true},
    {.long_name = "channel", .value_name = "CHANNEL", .help = "Render only this MIDI channel (1-16)"},
    {.long_name = "max-tail",
     .value_name = "MAX_TAIL",
     .help = "Maximum decay tail after the last event, seconds",
     .fallback = "15"},
    {.long_name = "normalize",
     .value_name = "NORMALIZE",
     .help = "Peak-normalize the output to this level (dBFS)",
     .hyphen_values = true},
    {.long_name = "loudness",
     .value_name = "LOUDNESS",
     .help = "Bring the output to this loudness (LUFS; -14 is what the streaming services play at): one gain for "
             "the whole file, the peaks held under -1 dB true peak by a limiter",
     .hyphen_values = true,
     .conflicts = "normalize"},
    {.long_name = "report", .value_name = "REPORT", .help = "Write a JSON render report"},
    {.long_name = "load-report",
     .value_name = "LOAD_REPORT",
     .help = "Write what each block cost to compute (JSON; synth and built-in samples): the load the live player "
             "would see, block by block"},
}};

// A finite number: an infinite or undefined level would be written into
// every sample.
Result<std::optional<double>> level(const opts::Spec& spec, const opts::Given& given) {
    const std::optional<std::string> text = given.one(spec);
    // An absent option is a success that holds no level, which callers tell apart from a parse
    // error.
    if (!text) return std::optional<double>();
    Result<double> value = opts::number_value(spec, *text);
    if (!value) return Error{value.error()};
    if (!std::isfinite(*value)) return opts::invalid(spec, *text, "expected a finite number");
    return std::optional<double>(*value);
}

// An absent option gives no path; any text that was given becomes the path unchanged.
std::optional<std::filesystem::path> path_of(const opts::Spec& spec, const opts::Given& given) {
    const std::optional<std::string> text = given.one(spec);
    if (!text) return std::nullopt;
    return std::filesystem::path(*text);
}

}  // namespace

std::string_view name_of(Format format) {
    return kFormats[static_cast<std::size_t>(format)].name;
}

std::span<const opts::Spec> render_options() {
    // A function-local static is built once, even under concurrent first calls, so the returned
    // span stays valid for the program's life.
    static const std::vector<opts::Spec> list = [] {
        std::vector<opts::Spec> out = {kInput, kOutput};
        for (const opts::Spec& s : sound_options()) out.push_back(s);
        out.insert(out.end(), kRenderTail.begin(), kRenderTail.end());
        return out;
    }();
    return list;
}

Result<RenderArgs> read_render_args(const opts::Given& given) {
    const auto& o = kRenderTail;
    RenderArgs args;
    // Input and output are required options, so once opts::check has passed, as the header asks,
    // both are present. The options with a fallback (threads, rate, format, max-tail) are
    // dereferenced the same way, relying on the fallback being collected when nothing was typed.
    args.input = *path_of(kInput, given);
    args.output = *path_of(kOutput, given);
    Result<SoundArgs> sound = read_sound_args(given);
    if (!sound) return Error{sound.error()};
    args.sound = std::move(sound).value();
    // A flag is counted by its long name: any occurrence at all sets legacy.
    args.legacy = given.count(o[kLegacy].long_name) > 0;

    // Any count is accepted here, zero included; build_global_pool later clamps it, so 0 becomes
    // 1.
    Result<std::uint64_t> threads = opts::unsigned_value(o[kThreads], *given.one(o[kThreads]), 0, SIZE_MAX);
    if (!threads) return Error{threads.error()};
    args.threads = static_cast<std::size_t>(*threads);
    // Any 32-bit rate passes here; check_rate later accepts only 44100, 48000 or 96000.
    Result<std::uint64_t> rate = opts::unsigned_value(o[kRate], *given.one(o[kRate]), 0, UINT32_MAX);
    if (!rate) return Error{rate.error()};
    args.rate = static_cast<std::uint32_t>(*rate);
    const std::string format = *given.one(o[kFormat]);
    // A value that matches no name leaves the default, F32.
    for (std::size_t i = 0; i < kFormats.size(); ++i) {
        if (kFormats[i].name == format) args.format = static_cast<Format>(i);
    }
    if (const std::optional<std::string> channel = given.one(o[kChannel])) {
        // Only 1 to 16 are accepted; 0 or 17 get the range error.
        Result<std::uint64_t> c = opts::unsigned_value(o[kChannel], *channel, 1, 16);
        if (!c) return Error{c.error()};
        args.channel = static_cast<std::uint8_t>(*c);
    }
    // A negative tail is kept here; tail_seconds turns it into 0 later.
    Result<double> tail = opts::number_value(o[kMaxTail], *given.one(o[kMaxTail]));
    if (!tail) return Error{tail.error()};
    args.max_tail = *tail;
    Result<std::optional<double>> normalize = level(o[kNormalize], given);
    if (!normalize) return Error{normalize.error()};
    args.normalize = *normalize;
    Result<std::optional<double>> loudness = level(o[kLoudness], given);
    if (!loudness) return Error{loudness.error()};
    // Under the measurement's gate a render has no loudness: the target could
    // never be met, only turned into a silent file.
    if (*loudness && **loudness < loudness::kAbsoluteGate) {
        // The message quotes the gate with no decimals.
        return opts::invalid(o[kLoudness], *given.one(o[kLoudness]),
                             "expected " + num::format_fixed(loudness::kAbsoluteGate, 0) +
                                 " or more (LUFS; nothing quieter can be measured)");
    }
    args.loudness = *loudness;
    args.report = path_of(o[kReport], given);
    args.load_report = path_of(o[kLoadReport], given);
    return args;
}

}  // namespace corvalune::app
