/*
 * Renders a MIDI file to a FLAC file on a detached worker. start_render makes a one-shot channel
 * and shared progress and stop atomics, hands them to the job, and returns the receiving end
 * together with the atomics. render reads and parses the file, puts the built engine in layer 0 of
 * a mix, renders offline with a watch that publishes per-mille progress and checks the stop flag,
 * then fades, levels, picks a numbered name and writes the file. Each failure is sent as an Error;
 * success sends the status text and the path.
 */
#include "app/window/render_file.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <span>
#include <system_error>
#include <utility>

#include "app/files/flac.hpp"
#include "app/files/input_file.hpp"
#include "app/window/names.hpp"
#include "app/window/room_build.hpp"
#include "engine/dsp/file_level.hpp"
#include "engine/dsp/loudness.hpp"
#include "engine/stream/layers.hpp"
#include "engine/stream/midi.hpp"
#include "engine/stream/offline.hpp"

namespace corvalune::live {
namespace {

constexpr double kTail = 8.0;  // seconds rendered at most after the last event
constexpr double kFade = 4.0;  // seconds of the fade when the end still sounds

std::uint32_t rate_u32(double rate) {
    // Zero, negative and NaN rates give 0, rates at or above the unsigned 32-bit maximum saturate
    // to it, and fractions are truncated.
    if (!(rate > 0.0)) return 0;
    if (rate >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(rate);
}

RenderAnswer render(const RenderJob& job, std::chrono::steady_clock::time_point began) {
    const Result<std::string> bytes = app::read_file(job.midi);
    if (!bytes) return Error{bytes.error()};
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
    Result<midi::Performance> song = midi::parse(std::span(data, bytes->size()));
    if (!song) return Error{song.error()};

    stream::LayerMix mix(job.rate);
    Result<std::unique_ptr<stream::Engine>> engine = job.spec.build(job.params, job.rate);
    if (!engine) return Error{engine.error()};
    mix.set(0, std::move(engine).value(), stream::LayerSettings{0.0f, 0.0f, 0xFFFF, 0});

    std::atomic<std::uint32_t>& progress = *job.progress;
    const std::atomic<bool>& stop = *job.stop;
    const auto watch = [&](double done) {
        // done is the finished share, 0 to 1, stored as per mille and clamped, with NaN stored as
        // 0. Answering false asks the render to stop.
        const double per_mille = std::clamp(done * 1000.0, 0.0, 4294967295.0);
        progress.store(std::isnan(per_mille) ? 0u : static_cast<std::uint32_t>(per_mille));
        return !stop.load();
    };
    Result<stream::Channels> raw = stream::render_offline_watched(mix, song->events, job.rate, kTail, nullptr, watch);
    // The stop flag is checked before the render's result, so a stopped render reports the stop
    // message even if it also returned an error.
    if (stop.load()) return Error{std::string(kRenderStopped)};
    if (!raw) return Error{raw.error()};

    const double last = song->events.empty() ? 0.0 : song->events.back().time;
    corvalune::Rendered audio = stream::package(std::move(raw).value(), last, song->note_count(), rate_u32(job.rate));
    // Progress reaches 1000 once rendering ends; the fade, level and write steps that follow do
    // not report progress.
    progress.store(1000);

    const bool faded = loudness::fade_out_if_sounding(audio.left, audio.right, job.rate, kFade);
    const std::string level = FileLevel::standard().apply(audio.left, audio.right, job.rate);

    std::error_code error;
    std::filesystem::create_directories(job.folder, error);
    // A folder that cannot be made ends the job before any name is chosen or any file written.
    if (error) return Error{"the recordings folder could not be made: " + error.message()};
    const std::filesystem::path path = numbered(job.folder, job.word);
    if (Status s = app::write_flac(path, audio, 24); !s) return Error{s.error()};

    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%.0f", took);
    std::string text = "Rendered " + path.filename().string() + " in " + job.folder.string() + " (" +
                       mmss(audio.duration_seconds) + (faded ? ", faded out" : "") + "). " + level + ". It took " +
                       seconds + " s.";
    return RenderDone{std::move(text), path};
}

}  // namespace

void render_to_file(RenderJob job) {
    const auto began = std::chrono::steady_clock::now();
    RenderAnswer answer = render(job, began);
    job.result.send(std::move(answer));
}

Rendering start_render(std::filesystem::path midi, Params params, std::filesystem::path folder, std::string word,
                       app::EngineSpec spec, double rate) {
    auto [sender, receiver] = oneshot<RenderAnswer>();
    Rendering handle{std::move(receiver), std::make_shared<std::atomic<std::uint32_t>>(0),
                     std::make_shared<std::atomic<bool>>(false)};
    RenderJob job{std::move(sender), std::move(midi), std::move(params), std::move(folder), std::move(word),
                  spec,              handle.progress, handle.stop,        rate};
    // The job is held behind a shared pointer captured by the worker's lambda and moved out once
    // when the worker runs.
    auto shared = std::make_shared<RenderJob>(std::move(job));
    detach_worker([shared]() mutable { render_to_file(std::move(*shared)); });
    return handle;
}

}  // namespace corvalune::live
