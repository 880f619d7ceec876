#pragma once
// The render-to-file worker: the opened MIDI song rendered offline with the
// current room's engine, its end faded when it still sounds, levelled to
// -14 LUFS and written as a 24-bit FLAC file under the next free numbered
// name of the recordings folder. It runs on a thread of its own, reports its
// progress and answers once.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "app/sound/sound.hpp"
#include "app/window/oneshot.hpp"
#include "engine/params/params.hpp"
#include "engine/util/result.hpp"

namespace corvalune::live {

inline constexpr std::string_view kRenderStopped = "The render was stopped. Nothing was written.";

struct RenderDone {
    std::string text;  // the status line's sentence
    std::filesystem::path path;
};
using RenderAnswer = Result<RenderDone>;

// The window's handle on a running render. Dropping it closes the result's
// end only: the worker finishes alone and its answer goes.
struct Rendering {
    OneshotReceiver<RenderAnswer> result;
    std::shared_ptr<std::atomic<std::uint32_t>> progress;  // per mille, 0..1000
    std::shared_ptr<std::atomic<bool>> stop;
};

struct RenderJob {
    OneshotSender<RenderAnswer> result;
    std::filesystem::path midi;
    Params params;
    std::filesystem::path folder;  // created when missing
    std::string word;              // the file name's word
    app::EngineSpec spec;
    std::shared_ptr<std::atomic<std::uint32_t>> progress;
    std::shared_ptr<std::atomic<bool>> stop;
    double rate = 0.0;
};

// The worker's body, on the calling thread.
void render_to_file(RenderJob job);

// Starts the worker on a detached thread of its own.
Rendering start_render(std::filesystem::path midi, Params params, std::filesystem::path folder, std::string word,
                       app::EngineSpec spec, double rate);

}  // namespace corvalune::live
