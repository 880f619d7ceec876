#pragma once
// The render road: the body of the `render` command, after the edition rules
// have passed. It reads the MIDI file, builds the sound, renders it offline,
// levels it if asked, writes the FLAC or WAV file, prints the warnings and the
// optional summary on standard error, and writes the optional reports.
//
// The road is built in four stretches: open_outputs() opens every file the
// render writes (status 2 when one cannot be created), prepare() does
// everything up to the render (status 1 on failure), render_stream() the
// render on a built engine, deliver() everything after it (status 2 when a
// file cannot be written).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "app/files/flac.hpp"
#include "app/files/format.hpp"
#include "app/files/output_file.hpp"
#include "app/presets/presets.hpp"
#include "app/render/render_args.hpp"
#include "app/render/reports.hpp"
#include "engine/params/params.hpp"
#include "engine/stream/engine.hpp"
#include "engine/stream/midi.hpp"
#include "engine/stream/offline.hpp"
#include "engine/stream/render.hpp"
#include "engine/util/result.hpp"

namespace corvalune::app {

// A failed render: the process's exit code and the message printed after
// "error: ".
struct Failure {
    int status = 1;
    std::string message;
};

// nullopt is success.
using Outcome = std::optional<Failure>;

// ---------------------------------------------------------------------------
// The steps, in road order; render_with, at the end, runs them all.

// The files of one render, each opened before anything is read or rendered:
// a file under a temporary name beside its path, or a device or pipe in
// place (OutputFile::replace). A file reaches its path only when it has been
// written whole; one dropped unwritten leaves nothing behind.
struct Outputs {
    OutputFile audio;
    std::optional<OutputFile> report;
    std::optional<OutputFile> load_report;  // none for the older renderer, which writes none
};

// Opens the files of a render, so that a path that cannot take its file is
// refused at once rather than after a render of minutes. They are opened in
// the order they are written, and the first that fails gives the text its
// write would: "cannot write load report: {reason}", "cannot write {path}:
// {reason}" (also for a WAV file on something it cannot seek in, such as a
// pipe) or "cannot write report: {reason}".
Result<Outputs> open_outputs(const RenderArgs& args);

// 44100, 48000 or 96000, else "unsupported sample rate {} (use 44100, 48000 or 96000)".
Status check_rate(std::uint32_t rate);

// The performance of the input file, of one MIDI channel (1..16) when given:
// "cannot read {path}: {reason}" or the reader's "invalid MIDI file: ...".
Result<midi::Performance> read_performance(const std::filesystem::path& input, std::optional<std::uint8_t> channel);

// The parameter set of a render: the chosen preset (an engine preset, or the
// first layer of a built-in or file preset), adjusted by the sound options.
Result<Params> render_params(const SoundArgs& sound);

// Sizes the process's work-stealing pool once, at max(threads, 1) and at most
// the threads the machine offers (the sound does not depend on it). A pool
// already sized earlier in the process stays as it is.
void build_global_pool(std::size_t threads);

// The warnings a performance gives: notes outside the keyboard, no notes.
std::vector<std::string> performance_warnings(const midi::Performance& performance);

std::size_t note_ons(const midi::Performance& performance);
// The time of the last event, 0 without events.
double last_time(const midi::Performance& performance);

// --max-tail as rendered: negative and undefined values give 0.
double tail_seconds(double max_tail);

// What prepare() leaves for the render and for deliver().
struct Prepared {
    midi::Performance performance;
    Params params;  // the adjusted set: the report's and the older renderer's
    std::vector<std::string> warnings;
    double tail = 0.0;
    std::chrono::steady_clock::time_point start;  // the render's clock starts here
};

// Steps up to the render: rate, input, performance, parameters, pool,
// warnings, the --verbose count of ignored events, tail and the clock.
Result<Prepared> prepare(const RenderArgs& args, std::ostream& err);

// The layered sound's slot mask (bit slot mod 8 of every layer) and the slot
// whose layer carries the room (the first layer marked room, else 0).
std::uint8_t slot_mask(const Layers& layers);
std::size_t room_slot(const Layers& layers);

// The engine of a streaming render (step 10): one engine from the adjusted
// parameters, or, for a layered preset, a layer mix of one engine per layer,
// each layer adjusted like the single sound. The first failure is returned.
Result<std::unique_ptr<stream::Engine>> build_engine(const RenderArgs& args, const Prepared& prepared);

// The load report, written into its opened file right after a streaming
// render: "cannot write load report: {reason}" (status 2).
Outcome write_load_report(OutputFile file, std::uint32_t rate, std::span<const stream::BlockCost> blocks);

// The streaming render on a built engine: every event of the performance and
// at most the tail after them, the cost of each block in costs when given,
// then the finished render in out. A render too long for memory fails with
// status 1. When flac is given, the frames are encoded into it as they
// settle, while the render goes on.
Outcome render_stream(const RenderArgs& args, const Prepared& prepared, stream::Engine& engine, Rendered& out,
                      std::vector<stream::BlockCost>* costs = nullptr, FlacStream* flac = nullptr);

// The FLAC stream a streaming render encodes as it goes: for a FLAC output
// neither normalised nor levelled (those need the whole render first), else
// none.
std::unique_ptr<FlacStream> flac_as_rendered(const RenderArgs& args);

// The older whole-song renderer (--legacy) on the prepared performance and
// parameters, at the tail, seed, rate and quality of the options; no load
// report. A render too long for memory fails with status 1.
Outcome render_legacy(const RenderArgs& args, const Prepared& prepared, Rendered& out);

// Peak normalisation to target dBFS: the gain applied in dB, none for silence
// (which is left as it is).
std::optional<double> normalize_peak(Rendered& rendered, double target_db);

// Loudness levelling to target LUFS under -1 dBTP with at most 12 dB of
// limiting: the gain in dB, with the one-line account printed on err; none,
// with the warning "silence: no loudness to bring anywhere", when the render
// has no loudness.
std::optional<double> level_loudness(Rendered& rendered, double target_lufs, std::vector<std::string>& warnings,
                                     std::ostream& err);

// A FLAC output: the file name's extension (after its last dot; a name whose
// only dot opens it has none) is "flac" in any ASCII case.
bool is_flac(const std::filesystem::path& output);

// "output clips (peak {:+.1} dBFS); consider --normalize -1" when the output
// holds integers (s24, s16 or FLAC) and the peak is above 0 dBFS.
std::optional<std::string> clip_warning(Format format, const std::filesystem::path& output, double peak_dbfs);

// The audio file, into the file opened for the output path: FLAC (16 bits
// for s16, else 24) or WAV in the format, by the path's extension alone.
// "cannot write {path}: {reason}" (status 2). A FLAC stream given holds the
// render's first frames already: the rest are added to it.
Outcome write_audio(const std::filesystem::path& output, OutputFile file, const Rendered& rendered, Format format,
                    FlacStream* flac = nullptr);

double realtime_factor(double duration_seconds, double render_seconds);

// "{} notes, {} oscillators, {:.1}s audio in {:.2}s ({:.1}x realtime), peak {:.1} dBFS\n"
std::string verbose_summary(const Rendered& rendered, double render_seconds);

// Steps after the render: levelling, the clip warning, the audio file, the
// warnings, the --verbose summary and the render report, written into the
// opened files. A FLAC stream given is the render's from flac_as_rendered.
Outcome deliver(const RenderArgs& args, Prepared& prepared, Outputs files, Rendered rendered,
                double render_seconds, std::ostream& err, FlacStream* flac = nullptr);

// What builds the engine of a streaming render: build_engine, or a test's own.
using EngineBuilder = std::function<Result<std::unique_ptr<stream::Engine>>(const RenderArgs&, const Prepared&)>;

// The whole road for one render: the check that no file it writes is its
// input or another of its files, and the opening of those files (status 2
// for both), then the render, its engine made by build, and the steps after
// it. A report that cannot be written (a full disk) fails the render with
// status 2 after the audio file is written, the load report as the render
// report: the audio file stays. When several files fail, the first in the
// order they are written is told. Messages go to err.
Outcome render_with(RenderArgs args, std::ostream& err, const EngineBuilder& build = build_engine);

}  // namespace corvalune::app
