#pragma once
// The options of the `render` command: the full product's render argument
// set, so that the composing application calls this program and the full
// renderer the same way; the edition rules then refuse what this edition does
// not offer.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "app/files/format.hpp"
#include "app/sound/options.hpp"
#include "app/sound/sound.hpp"
#include "engine/util/result.hpp"

namespace corvalune::app {

std::string_view name_of(Format format);

struct RenderArgs {
    std::filesystem::path input;
    std::filesystem::path output;
    SoundArgs sound;
    bool legacy = false;
    std::size_t threads = 2;
    std::uint32_t rate = 48000;
    Format format = Format::F32;
    std::optional<std::uint8_t> channel;  // 1..16
    double max_tail = 15.0;
    std::optional<double> normalize;  // dBFS, finite
    std::optional<double> loudness;   // LUFS, finite
    std::optional<std::filesystem::path> report;
    std::optional<std::filesystem::path> load_report;
};

// The options in their listing order: input, output, the sound options, then
// legacy to load_report.
std::span<const opts::Spec> render_options();

// The typed values from what the parser collected (after opts::check).
Result<RenderArgs> read_render_args(const opts::Given& given);

}  // namespace corvalune::app
