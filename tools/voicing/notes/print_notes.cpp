// Prints the notes the engine builds, every partial with its frequency,
// amplitude, decay rates and phase, as JSON, so that the voicing tool can play
// them as sums of decaying sinusoids and measure them beside the recording
// through the same analysis.
//
//   corvalune_notes [--preset default] [--set knob=value]... [--rate 44100]
//                      [--quality final] [--seed 1] [--note-seed N] [--soft] KEY:VELOCITY...
//
// The model is built once (seed --seed) and every note uses one note seed:
// --note-seed, or else the seed the streaming engine of instrument seed --seed
// gives the first note it plays, so that a single note rendered by the player
// plays these very partials. The output is the same on every run.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/model/model.hpp"
#include "engine/model/note.hpp"
#include "engine/params/params.hpp"
#include "engine/stream/ahead.hpp"

namespace {

using namespace corvalune;
using nlohmann::json;

struct Request {
    std::uint8_t key = 0;
    std::uint8_t velocity = 0;
};

std::optional<int> whole_number(std::string_view s) {
    int v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

Result<Request> parse_request(std::string_view text) {
    const std::size_t colon = text.find(':');
    const auto key = whole_number(text.substr(0, colon));
    const auto vel = colon == std::string_view::npos ? std::nullopt : whole_number(text.substr(colon + 1));
    if (!key || !vel) {
        return Error{"the note '" + std::string(text) + "' is not KEY:VELOCITY (for example 60:70)."};
    }
    if (*key < 21 || *key > 108) {
        return Error{"the key of '" + std::string(text) + "' lies outside the keyboard (21 to 108)."};
    }
    if (*vel < 1 || *vel > 127) {
        return Error{"the velocity of '" + std::string(text) + "' lies outside 1 to 127."};
    }
    return Request{static_cast<std::uint8_t>(*key), static_cast<std::uint8_t>(*vel)};
}

Result<QualityLevel> parse_quality(std::string_view name) {
    if (name == "draft") return QualityLevel::Draft;
    if (name == "regular") return QualityLevel::Regular;
    if (name == "final") return QualityLevel::Final;
    return Error{"the quality '" + std::string(name) + "' is not draft, regular or final."};
}

// Partials as columns: the lists are long and the keys would repeat per partial.
json partials_json(const NoteSpec& s) {
    json freq = json::array(), amp = json::array(), rate = json::array(), damp = json::array(),
         phase = json::array(), strand = json::array();
    for (std::size_t i = 0; i < s.partials.size(); ++i) {
        const Partial& p = s.partials[i];
        freq.push_back(p.freq);
        amp.push_back(p.amp);
        rate.push_back(p.rate);
        damp.push_back(p.damp_rate);
        phase.push_back(p.phase);
        strand.push_back(i < s.strand_of.size() ? s.strand_of[i] : kNoStrand);
    }
    return {{"freq", freq}, {"amp", amp}, {"rate", rate}, {"damp_rate", damp}, {"phase", phase}, {"strand", strand}};
}

json note_json(const Request& r, bool soft, const NoteSpec& s) {
    json noise = nullptr;
    if (s.noise) {
        noise = {{"level", s.noise->level}, {"centre_hz", s.noise->centre_hz}, {"decay_time", s.noise->decay_time}};
    }
    return {{"key", r.key},
            {"velocity", r.velocity},
            {"soft", soft},
            {"partials", partials_json(s)},
            {"noise", noise},
            {"residual_samples", s.residual ? s.residual->size() : 0},
            {"ramp", s.ramp},
            {"onset", s.onset},
            {"knock_level", s.knock_level},
            {"knock_time", s.knock_time},
            {"impact_level", s.impact_level},
            {"contact_time", s.contact_time},
            {"impact_time", s.impact_time},
            {"pan", s.pan},
            {"damper", s.damper}};
}

int run(int argc, char** argv) {
    CLI::App app{"Prints the notes the engine builds, partial by partial, as JSON."};
    std::string preset = "default";
    std::vector<std::string> sets;
    double rate = 44100.0;
    std::string quality = "final";
    std::uint64_t seed = 1;
    std::optional<std::uint64_t> note_seed;
    bool soft = false;
    std::vector<std::string> notes;
    app.add_option("--preset", preset, "Engine preset.");
    app.add_option("--set", sets, "A knob override, knob=value (repeatable).")->allow_extra_args(false);
    app.add_option("--rate", rate, "Sample rate, Hz.")->check(CLI::Range(8000.0, 768000.0));
    app.add_option("--quality", quality, "draft, regular or final.");
    app.add_option("--seed", seed, "Instrument seed.");
    app.add_option("--note-seed", note_seed, "Note seed (default: the engine's for its first note).");
    app.add_flag("--soft", soft, "Soft pedal down at note-on.");
    app.add_option("notes", notes, "Notes as KEY:VELOCITY.")->required();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }

    auto fail = [](const std::string& message) {
        std::cerr << "error: " << message << '\n';
        return 1;
    };
    Result<Params> params = params::preset(preset);
    if (!params) return fail(params.error());
    for (const std::string& s : sets) {
        if (const Status st = params->apply_override(s); !st) return fail(st.error());
    }
    const Result<QualityLevel> q = parse_quality(quality);
    if (!q) return fail(q.error());
    std::vector<Request> requests;
    for (const std::string& n : notes) {
        Result<Request> r = parse_request(n);
        if (!r) return fail(r.error());
        requests.push_back(*r);
    }

    // The engine hands its model a set it has already resolved, and the model
    // resolves it again: a "tone" or "resonance_mix" off its neutral value acts
    // twice on the notes it builds. The same here, so that these are the notes
    // the engine plays.
    const Model model(params->resolved(), rate, seed);
    const NoteDetail detail = note_detail(*q);
    const std::uint64_t each_note = note_seed.value_or(stream::synth::note_seed(seed, 0));
    json out = {{"preset", preset}, {"sets", sets}, {"rate", rate}, {"quality", quality}, {"seed", seed},
                {"note_seed", each_note}};
    json list = json::array();
    for (const Request& r : requests) {
        list.push_back(note_json(r, soft, model.note(r.key, r.velocity, soft, detail, each_note)));
    }
    out["notes"] = std::move(list);
    std::cout << out.dump() << '\n';
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
