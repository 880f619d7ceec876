/*
 * Carries one render from checked arguments to written files. render_with runs the steps in order:
 * the clash check; opening every output before any work, so an unwritable path fails early;
 * prepare; the legacy renderer or a streaming engine; and deliver, which levels the audio, writes
 * it, prints warnings and writes the render report. Prepared carries the performance, parameters,
 * warnings and start time from prepare to deliver. A FlacStream, when one is used, is fed during
 * the streaming render and finished in write_audio. A file that cannot be written fails with
 * status 2, and every other failure with 1.
 */
#include "app/render/road.hpp"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "app/files/flac.hpp"
#include "app/files/input_file.hpp"
#include "app/files/wav.hpp"
#include "app/legacy/legacy.hpp"
#include "app/render/clashes.hpp"
#include "app/sound/sound.hpp"
#include "engine/dsp/loudness.hpp"
#include "engine/stream/layers.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/number_text.hpp"
#include "engine/util/numeric.hpp"

namespace corvalune::app {

namespace {

// The true-peak ceiling, in dBTP, and the most limiting, in dB, that level_loudness hands to
// loudness::level_to_at_most.
constexpr double kCeilingDbtp = -1.0;
constexpr double kLimitingDb = 12.0;


// The peak absolute sample over both channels, on a linear scale and widened to double; 0 for an
// empty or silent render.
double largest_magnitude(const Rendered& rendered) {
    double peak = 0.0;
    for (const std::vector<float>* channel : {&rendered.left, &rendered.right}) {
        for (const float s : *channel) peak = num::max(peak, std::fabs(static_cast<double>(s)));
    }
    return peak;
}

// FLAC holds integers: s16 gives 16 bits, and both s24 and f32 give 24.
int flac_bits(const Format format) { return format == Format::S16 ? 16 : 24; }

// How a file that cannot be written is told, the system's reason after it.
std::string unwritten_audio(const std::filesystem::path& output, const std::string& reason) {
    return "cannot write " + output.string() + ": " + reason;
}
constexpr std::string_view kUnwrittenReport = "cannot write report: ";
constexpr std::string_view kUnwrittenLoadReport = "cannot write load report: ";

// The file of an optional path opened, none without a path.
Result<std::optional<OutputFile>> open_if_given(const std::optional<std::filesystem::path>& path,
                                                std::string_view unwritten) {
    // No path is a success with no file; a failure carries the given prefix before the system's
    // reason.
    if (!path) return std::optional<OutputFile>();
    Result<OutputFile> file = OutputFile::replace(*path);
    if (!file) return Error{std::string(unwritten) + file.error()};
    return std::optional<OutputFile>(std::move(file).value());
}

}  // namespace

// Files are opened in the order load report, audio, report, all before rendering, so a path that
// cannot be replaced stops the run before any time is spent on it.
Result<Outputs> open_outputs(const RenderArgs& args) {
    // The older renderer writes no load report.
    Result<std::optional<OutputFile>> load_report =
        open_if_given(args.legacy ? std::nullopt : args.load_report, kUnwrittenLoadReport);
    if (!load_report) return Error{load_report.error()};
    Result<OutputFile> audio = OutputFile::replace(args.output);
    if (!audio) return Error{unwritten_audio(args.output, audio.error())};
    // A WAV output is also asked up front whether WavWriter can take it; a FLAC output gets no
    // such check here.
    if (!is_flac(args.output)) {
        if (Status s = WavWriter::can_take(*audio); !s) return Error{unwritten_audio(args.output, s.error())};
    }
    Result<std::optional<OutputFile>> report = open_if_given(args.report, kUnwrittenReport);
    if (!report) return Error{report.error()};
    return Outputs{std::move(audio).value(), std::move(report).value(), std::move(load_report).value()};
}

Status check_rate(std::uint32_t rate) {
    // Only these three rates pass; 22050 or 192000, for example, are refused before the input is
    // read.
    if (rate == 44100 || rate == 48000 || rate == 96000) return Status::success();
    return Error{"unsupported sample rate " + std::to_string(rate) + " (use 44100, 48000 or 96000)"};
}

Result<midi::Performance> read_performance(const std::filesystem::path& input, std::optional<std::uint8_t> channel) {
    Result<std::string> bytes = read_file(input);
    if (!bytes) return Error{"cannot read " + input.string() + ": " + bytes.error()};
    std::optional<std::uint8_t> index;
    // The user's channel 1..16 becomes the parser's index 0..15, so channel 10 gives index 9;
    // read_render_args has already kept the channel in range.
    if (channel) index = static_cast<std::uint8_t>(*channel - 1);
    const std::string& b = *bytes;
    return midi::parse(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()), index);
}

Result<Params> render_params(const SoundArgs& sound) {
    Result<std::optional<Layers>> chosen = sound.chosen();
    if (!chosen) return Error{chosen.error()};
    Params params;
    // With no layered selection, the named preset is loaded and any error it gives is returned as
    // it is.
    if (!*chosen) {
        Result<Params> preset = params::preset(sound.preset);
        if (!preset) return preset;
        params = std::move(preset).value();
    } else {
        // A layer list is never empty; the first layer's sound is the render's.
        params = std::move((*chosen)->layers.front().params);
    }
    // The sound options' adjustments apply after the base is chosen, to whichever set was chosen.
    if (Status s = sound.adjust(params); !s) return Error{s.error()};
    return params;
}

// The body runs once per process: the first call fixes the parallelism for the whole run, and
// later calls change nothing whatever their count. The static unique_ptr keeps the global_control
// alive, because the limit lasts only as long as that object does. The count is clamped to
// 1..cores, so on 8 cores --threads 0 gives 1 and --threads 64 gives 8.
void build_global_pool(std::size_t threads) {
    static std::once_flag once;
    static std::unique_ptr<tbb::global_control> pool;
    std::call_once(once, [&] {
        const std::size_t machine = static_cast<std::size_t>(std::max(tbb::info::default_concurrency(), 1));
        const std::size_t n = std::clamp<std::size_t>(threads, 1, machine);
        pool = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, n);
    });
}

std::vector<std::string> performance_warnings(const midi::Performance& performance) {
    std::vector<std::string> warnings;
    if (performance.out_of_range > 0) {
        warnings.push_back(std::to_string(performance.out_of_range) + " notes outside A0-C8 were dropped");
    }
    if (note_ons(performance) == 0) warnings.emplace_back("no notes in input");
    return warnings;
}

std::size_t note_ons(const midi::Performance& performance) {
    return static_cast<std::size_t>(
        std::count_if(performance.events.begin(), performance.events.end(),
                      [](const stream::Event& e) { return e.kind.kind == stream::Kind::NoteOn; }));
}

double last_time(const midi::Performance& performance) {
    return performance.events.empty() ? 0.0 : performance.events.back().time;
}

double tail_seconds(double max_tail) {
    // A negative tail means no tail, so -3 gives 0; NaN also gives 0, since the comparison fails.
    return max_tail >= 0.0 ? max_tail : 0.0;
}

Result<Prepared> prepare(const RenderArgs& args, std::ostream& err) {
    if (Status s = check_rate(args.rate); !s) return Error{s.error()};
    Result<midi::Performance> performance = read_performance(args.input, args.channel);
    if (!performance) return Error{performance.error()};
    Result<Params> params = render_params(args.sound);
    if (!params) return Error{params.error()};
    build_global_pool(args.threads);

    Prepared p;
    p.performance = std::move(performance).value();
    p.params = std::move(params).value();
    p.warnings = performance_warnings(p.performance);
    // Ignored events are reported only in verbose mode, on the error stream, and never become
    // warnings.
    if (args.sound.verbose && p.performance.ignored > 0) {
        err << "ignored " << p.performance.ignored << " non-piano MIDI events\n";
    }
    p.tail = tail_seconds(args.max_tail);
    // The clock starts after reading and parsing, so the reported render time covers engine
    // building and rendering but not reading the file.
    p.start = std::chrono::steady_clock::now();
    return p;
}

// Each slot sets one bit, taken modulo 8: slots 0 and 2 give 0b101, while slots 1 and 9 share bit
// 1.
std::uint8_t slot_mask(const Layers& layers) {
    unsigned mask = 0;
    for (const LayerPreset& l : layers.layers) mask |= 1u << (l.slot % 8);
    return static_cast<std::uint8_t>(mask);
}

// This is the slot of the first layer that has a room. When none has one it is 0, the same value
// as slot 0.
std::size_t room_slot(const Layers& layers) {
    for (const LayerPreset& l : layers.layers) {
        if (l.room) return l.slot;
    }
    return 0;
}

Outcome write_load_report(OutputFile file, std::uint32_t rate, std::span<const stream::BlockCost> blocks) {
    if (Status s = write_report(std::move(file), load_report_text(rate, blocks)); !s) {
        return Failure{2, std::string(kUnwrittenLoadReport) + s.error()};
    }
    return std::nullopt;
}

Outcome render_stream(const RenderArgs& args, const Prepared& prepared, stream::Engine& engine, Rendered& out,
                      std::vector<stream::BlockCost>* costs, FlacStream* flac) {
    const double rate = static_cast<double>(args.rate);
    stream::Settled settled;
    // With a FLAC stream, each span the renderer passes to settled is added to the stream during
    // the render itself.
    if (flac) settled = [flac](std::span<const float> left, std::span<const float> right) { flac->add(left, right); };
    Result<stream::Channels> channels = stream::render_offline_watched(
        engine, prepared.performance.events, rate, prepared.tail, costs, [](double) { return true; }, settled);
    if (!channels) return Failure{1, channels.error()};
    const std::size_t length = channels->left.size();
    out = render::finish_in_place(std::move(channels->left), std::move(channels->right), last_time(prepared.performance),
                                  length, note_ons(prepared.performance), 0, args.rate);
    return std::nullopt;
}

std::unique_ptr<FlacStream> flac_as_rendered(const RenderArgs& args) {
    // Encoding while rendering needs samples that will not change afterwards. --normalize and
    // --loudness rescale every sample, so those renders are encoded whole at the end.
    if (!is_flac(args.output) || args.normalize || args.loudness) return nullptr;
    Result<std::unique_ptr<FlacStream>> flac = FlacStream::open(args.rate, flac_bits(args.format));
    // A stream that cannot be set up fails the same way when the file is written.
    return flac ? std::move(flac).value() : nullptr;
}

std::optional<double> normalize_peak(Rendered& rendered, double target_db) {
    const double peak = largest_magnitude(rendered);
    if (!(peak > 0.0)) return std::nullopt;
    const double gain = dm::pow(10.0, target_db / 20.0) / peak;
    for (std::vector<float>* channel : {&rendered.left, &rendered.right}) {
        for (float& s : *channel) s = static_cast<float>(static_cast<double>(s) * gain);
    }
    rendered.peak_dbfs = target_db;
    return 20.0 * dm::log10(gain);
}

std::optional<double> level_loudness(Rendered& rendered, double target_lufs, std::vector<std::string>& warnings,
                                     std::ostream& err) {
    const std::optional<loudness::Levelled> levelled =
        loudness::level_to_at_most(rendered.left, rendered.right, static_cast<double>(rendered.sample_rate),
                                   target_lufs, kCeilingDbtp, kLimitingDb);
    // No result means the render had no measurable loudness. The audio is left as it is, and the
    // run goes on with a warning.
    if (!levelled) {
        warnings.emplace_back("silence: no loudness to bring anywhere");
        return std::nullopt;
    }
    rendered.peak_dbfs = levelled->peak;
    err << levelled->says() << "\n";
    return levelled->gain;
}

bool is_flac(const std::filesystem::path& output) {
    const std::string name = output.filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    constexpr std::string_view kFlac = "flac";
    return extension.size() == kFlac.size() &&
           std::equal(extension.begin(), extension.end(), kFlac.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a) == b;
           });
}

std::optional<std::string> clip_warning(Format format, const std::filesystem::path& output, double peak_dbfs) {
    // Integer samples cannot exceed full scale, so s16, s24 and any FLAC clip above 0 dBFS. A
    // float WAV keeps the overshoot and gets no warning, and a peak of exactly 0 dBFS does not
    // warn.
    const bool integers = format != Format::F32 || is_flac(output);
    if (!integers || !(peak_dbfs > 0.0)) return std::nullopt;
    return "output clips (peak " + num::format_fixed(peak_dbfs, 1, true) + " dBFS); consider --normalize -1";
}

Outcome write_audio(const std::filesystem::path& output, OutputFile file, const Rendered& rendered, Format format,
                    FlacStream* flac) {
    Status written = Status::success();
    if (flac) {
        // Frames already encoded during the render are skipped; only the rest of the finished
        // audio is added before the stream is written.
        const std::size_t done = flac->frames();
        flac->add(std::span(rendered.left).subspan(done), std::span(rendered.right).subspan(done));
        written = write_flac_stream(std::move(file), *flac);
    } else if (is_flac(output)) {
        written = write_flac(std::move(file), rendered, flac_bits(format));
    } else {
        written = write_wav(std::move(file), rendered, format);
    }
    if (!written) return Failure{2, unwritten_audio(output, written.error())};
    return std::nullopt;
}

double realtime_factor(double duration_seconds, double render_seconds) {
    // The floor of 1e-9 s avoids a division by zero; 60 s of audio rendered in 2 s gives 30.
    return duration_seconds / num::max(render_seconds, 1e-9);
}

std::string verbose_summary(const Rendered& rendered, double render_seconds) {
    return std::to_string(rendered.notes) + " notes, " + std::to_string(rendered.oscillators) + " oscillators, " +
           num::format_fixed(rendered.duration_seconds, 1) + "s audio in " + num::format_fixed(render_seconds, 2) +
           "s (" + num::format_fixed(realtime_factor(rendered.duration_seconds, render_seconds), 1) +
           "x realtime), peak " + num::format_fixed(rendered.peak_dbfs, 1) + " dBFS\n";
}

Outcome deliver(const RenderArgs& args, Prepared& prepared, Outputs files, Rendered rendered,
                double render_seconds, std::ostream& err, FlacStream* flac) {
    std::optional<double> gain;
    // --loudness is declared to conflict with --normalize, so at most one of these two lines sets
    // the reported gain.
    if (args.normalize) gain = normalize_peak(rendered, *args.normalize);
    if (args.loudness) gain = level_loudness(rendered, *args.loudness, prepared.warnings, err);
    if (auto warning = clip_warning(args.format, args.output, rendered.peak_dbfs)) {
        prepared.warnings.push_back(std::move(*warning));
    }
    if (Outcome failed = write_audio(args.output, std::move(files.audio), rendered, args.format, flac)) return failed;
    // Warnings are printed only once the audio file is written, so a failed write prints none of
    // them.
    for (const std::string& w : prepared.warnings) err << "warning: " << w << "\n";
    if (args.sound.verbose) err << verbose_summary(rendered, render_seconds);
    if (files.report) {
        RenderReport report;
        report.input = args.input;
        report.output = args.output;
        report.preset = args.sound.preset;
        report.quality = std::string(name_of(args.sound.quality));
        report.sample_rate = args.rate;
        report.params = &prepared.params;
        report.rendered = &rendered;
        report.render_seconds = render_seconds;
        report.realtime_factor = realtime_factor(rendered.duration_seconds, render_seconds);
        report.normalized_gain_db = gain;
        report.warnings = prepared.warnings;
        if (Status s = write_report(std::move(*files.report), render_report_text(report)); !s) {
            return Failure{2, std::string(kUnwrittenReport) + s.error()};
        }
    }
    return std::nullopt;
}

Result<std::unique_ptr<stream::Engine>> build_engine(const RenderArgs& args, const Prepared& prepared) {
    const EngineSpec spec{args.sound.seed, 0.0, args.sound.quality};
    Result<std::optional<Layers>> chosen = args.sound.chosen();
    if (!chosen) return Error{chosen.error()};
    // A plain preset or an unlayered selection is one engine built from prepared.params; only a
    // layered selection builds one engine per layer.
    if (!chosen->has_value() || !(*chosen)->layered) return spec.build(prepared.params, args.rate);

    Layers& layers = **chosen;
    for (LayerPreset& layer : layers.layers) {
        // Each layer gets the same sound adjustments that render_params applied to the first
        // layer.
        if (Status s = args.sound.adjust(layer.params); !s) return Error{s.error()};
    }
    auto mix = std::make_unique<stream::LayerMix>(args.rate);
    mix->share_mask = slot_mask(layers);
    mix->share_slot = room_slot(layers);
    for (const LayerPreset& layer : layers.layers) {
        Result<std::unique_ptr<stream::Engine>> engine = spec.build(layer.params, args.rate);
        if (!engine) return Error{engine.error()};
        mix->set(layer.slot, std::move(engine.value()),
                 stream::LayerSettings{layer.level, layer.delay, layer.channels, layer.octave});
    }
    return std::unique_ptr<stream::Engine>(std::move(mix));
}

Outcome render_legacy(const RenderArgs& args, const Prepared& prepared, Rendered& out) {
    const render::RenderSpec spec{prepared.tail, args.sound.seed, args.rate, level_of(args.sound.quality)};
    Result<Rendered> rendered = render::render(prepared.performance, prepared.params, spec);
    if (!rendered) return Failure{1, rendered.error()};
    out = std::move(rendered).value();
    return std::nullopt;
}

Outcome render_with(RenderArgs args, std::ostream& err, const EngineBuilder& build) {
    // Clashes and unwritable outputs give status 2 and come before any reading; input, parameter
    // and render failures give status 1.
    if (Status s = check_clashes(args); !s) return Failure{2, s.error()};
    Result<Outputs> files = open_outputs(args);
    if (!files) return Failure{2, files.error()};
    Result<Prepared> prepared = prepare(args, err);
    if (!prepared) return Failure{1, prepared.error()};
    Rendered rendered;
    std::unique_ptr<FlacStream> flac;
    // A load report that cannot be written fails the render once the audio
    // file is written, as the render report does: the audio file is what
    // the render was for and what took it minutes, a report a few lines.
    Outcome load_report;
    if (args.legacy) {
        if (Outcome failed = render_legacy(args, *prepared, rendered)) return failed;
    } else {
        Result<std::unique_ptr<stream::Engine>> engine = build(args, *prepared);
        if (!engine) return Failure{1, engine.error()};
        flac = flac_as_rendered(args);
        std::vector<stream::BlockCost> costs;
        // Costs are measured only when a load-report file was opened, and open_outputs opens one
        // only outside legacy mode.
        std::vector<stream::BlockCost>* measured = files->load_report ? &costs : nullptr;
        if (Outcome failed = render_stream(args, *prepared, **engine, rendered, measured, flac.get())) return failed;
        // The load report is written right after the stream, but its failure is held until the
        // audio has been delivered.
        if (measured) load_report = write_load_report(std::move(*files->load_report), args.rate, costs);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - prepared->start).count();
    Outcome delivered = deliver(args, *prepared, std::move(*files), std::move(rendered), seconds, err, flac.get());
    // A load-report failure wins over the delivery's outcome, even a successful one, yet the audio
    // and the render report are written first.
    return load_report ? load_report : delivered;
}

}  // namespace corvalune::app
