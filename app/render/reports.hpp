#pragma once
// The two JSON files a render can leave beside its audio file: the render
// report (what was rendered, with which settings, how long it took) and the
// load report (what each 1024-frame block of a streaming render cost).
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/params/params.hpp"
#include "engine/stream/offline.hpp"
#include "engine/stream/render.hpp"
#include "engine/util/result.hpp"

namespace corvalune::app {

class OutputFile;

struct RenderReport {
    std::filesystem::path input;
    std::filesystem::path output;
    std::string preset;   // after preset_id
    std::string quality;  // "draft", "regular" or "final"
    std::uint32_t sample_rate = 0;
    const Params* params = nullptr;  // the adjusted set the render was made from
    const Rendered* rendered = nullptr;  // after levelling
    double render_seconds = 0.0;
    double realtime_factor = 0.0;
    std::optional<double> normalized_gain_db;
    std::vector<std::string> warnings;
};

// The render report in pretty form (two-space indentation, no line break at
// the end). Numbers that are not finite are written as null; paths that are
// not UTF-8 are written with U+FFFD in place of the bytes that are not.
std::string render_report_text(const RenderReport& report);

// The load report in compact form: "block_seconds" (1024 / rate) and one
// entry per block with its load (widened from f32), note-ons and voices.
std::string load_report_text(std::uint32_t rate, std::span<const stream::BlockCost> blocks);

// A report written whole to its path, created or replaced through a temporary
// file, so a failure leaves an earlier report as it was. Fails with the
// system's description of the error.
Status write_report(const std::filesystem::path& path, std::string_view text);
// The same into a file opened earlier, which it commits.
Status write_report(OutputFile file, std::string_view text);

}  // namespace corvalune::app
