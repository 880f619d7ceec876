/*
 * Builds the two JSON reports with nlohmann's ordered_json, so keys come out in the order they are
 * set, and writes their text as bytes through the output-file helpers. Every number passes through
 * number() and all text through dump(), so neither a non-finite value nor a non-UTF-8 path can
 * stop the write.
 */
#include "app/render/reports.hpp"

#include <nlohmann/json.hpp>

#include "app/files/output_file.hpp"

namespace corvalune::app {

namespace {

using Json = nlohmann::ordered_json;

// Non-finite numbers have no JSON form.
Json number(double x) {
    return std::isfinite(x) ? Json(x) : Json(nullptr);
}

// Invalid UTF-8 becomes U+FFFD instead of an exception after the audio file
// has been written.
std::string dump(const Json& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string render_report_text(const RenderReport& r) {
    Json params = Json::array();
    // Missing params or stats leave an empty array or object under the key rather than dropping
    // the key.
    if (r.params != nullptr) {
        // Each parameter becomes a two-element array, ["name", value].
        for (const auto& [spec, value] : r.params->iter()) params.push_back(Json::array({spec->name, number(value)}));
    }
    Json stats = Json::object();
    if (r.rendered != nullptr) {
        stats["notes"] = r.rendered->notes;
        stats["oscillators"] = r.rendered->oscillators;
        stats["duration_seconds"] = number(r.rendered->duration_seconds);
        stats["peak_dbfs"] = number(r.rendered->peak_dbfs);
    }
    Json report = Json::object();
    report["input"] = r.input.string();
    report["output"] = r.output.string();
    report["preset"] = r.preset;
    report["quality"] = r.quality;
    report["sample_rate"] = r.sample_rate;
    report["params"] = std::move(params);
    report["stats"] = std::move(stats);
    report["render_seconds"] = number(r.render_seconds);
    report["realtime_factor"] = number(r.realtime_factor);
    // This is null when no levelling was asked for, or when levelling found silence.
    report["normalized_gain_db"] = r.normalized_gain_db ? number(*r.normalized_gain_db) : Json(nullptr);
    report["warnings"] = r.warnings;
    return dump(report, 2);
}

std::string load_report_text(std::uint32_t rate, std::span<const stream::BlockCost> blocks) {
    Json list = Json::array();
    for (const stream::BlockCost& b : blocks) {
        Json block = Json::object();
        block["load"] = number(static_cast<double>(b.load));
        block["note_ons"] = b.note_ons;
        block["voices"] = b.voices;
        list.push_back(std::move(block));
    }
    Json report = Json::object();
    // For example, at 48000 Hz a 1024-frame block lasts 1024 / 48000, about 0.0213 s.
    report["block_seconds"] = number(static_cast<double>(stream::kBlock) / static_cast<double>(rate));
    report["blocks"] = std::move(list);
    // An indent of -1 gives compact output on one line, where the render report uses 2.
    return dump(report, -1);
}

Status write_report(const std::filesystem::path& path, std::string_view text) {
    return write_file(path, bytes_of(text));
}

Status write_report(OutputFile file, std::string_view text) {
    return write_file(std::move(file), bytes_of(text));
}

}  // namespace corvalune::app
