// The layer mix with real pianos: three SynthEngine layers (unison with a
// room, an octave up later and softer with another room, the two sharing one
// hall; an octave down, dry) playing the start of a recorded performance, in
// whole blocks and in pieces on pools of several widths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "engine/params/params.hpp"
#include "engine/stream/layer_pool.hpp"
#include "engine/stream/layers.hpp"
#include "engine/stream/midi.hpp"
#include "engine/stream/offline.hpp"
#include "engine/stream/synth_engine.hpp"
#include "engine/util/numeric.hpp"

using namespace corvalune;
using namespace corvalune::stream;

namespace {

constexpr double kRate = 48000.0;

std::vector<Event> opening(double seconds) {
    const auto path = std::filesystem::path(CORVALUNE_FIXTURES) / "music" / "wq296df7434.mid";
    std::ifstream f(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
    auto perf = midi::parse(bytes);
    EXPECT_TRUE(perf.ok()) << path;
    std::vector<Event> out;
    for (const Event& e : perf->events)
        if (e.time < seconds) out.push_back(e);
    return out;
}

Params piano(double reverb, double character) {
    Params p = params::preset("default").value();
    EXPECT_TRUE(p.set("reverb_amount", reverb).ok());
    EXPECT_TRUE(p.set("reverb_character", character).ok());
    return p;
}

std::unique_ptr<LayerMix> three_layers(std::size_t piece, layers::LayerPool* pool) {
    auto mix = std::make_unique<LayerMix>(kRate);
    if (pool) mix->use_pool(*pool);
    if (piece) mix->pieces();
    mix->share_mask = 0b011;
    mix->share_slot = 0;
    mix->set(0, std::make_unique<SynthEngine>(piano(0.2, 6), kRate, QualityLevel::Regular, 1), {});
    mix->set(1, std::make_unique<SynthEngine>(piano(0.25, 4), kRate, QualityLevel::Regular, 2),
             {.level = -6.0f, .delay = 12.0f, .octave = 1});
    mix->set(2, std::make_unique<SynthEngine>(piano(0.0, 0), kRate, QualityLevel::Regular, 3),
             {.level = -3.0f, .octave = -1});
    return mix;
}

struct Sides {
    std::vector<float> left, right;
};

Sides whole_blocks(const std::vector<Event>& events) {
    auto mix = three_layers(0, nullptr);
    auto raw = render_offline_timed(*mix, events, kRate, 1.0, nullptr);
    EXPECT_TRUE(raw.ok());
    return {{raw->left.begin(), raw->left.end()}, {raw->right.begin(), raw->right.end()}};
}

// The events handed over as the offline driver would, but before the piece
// their frame falls in.
Sides in_pieces(const std::vector<Event>& events, std::size_t frames, std::size_t piece, layers::LayerPool& pool) {
    auto mix = three_layers(piece, &pool);
    Sides out{std::vector<float>(frames), std::vector<float>(frames)};
    std::size_t next = 0;
    for (std::size_t at = 0; at < frames; at += piece) {
        const std::size_t n = std::min(piece, frames - at);
        for (; next < events.size(); ++next) {
            const auto frame = num::round_saturate<std::size_t>(events[next].time * kRate);
            if (frame >= at + n) break;
            mix->event_on(frame - at, events[next].channel, events[next].kind);
        }
        mix->process_piece(std::span(out.left).subspan(at, n), std::span(out.right).subspan(at, n));
    }
    return out;
}

}  // namespace

TEST(LayerMixRealEngines, ThreeLayersInWholeBlocksAndInPiecesOnOneToThreeThreads) {
    const std::vector<Event> events = opening(3.0);
    ASSERT_FALSE(events.empty());
    const Sides whole = whole_blocks(events);
    const Sides again = whole_blocks(events);
    EXPECT_EQ(whole.left, again.left);
    EXPECT_EQ(whole.right, again.right);

    layers::LayerPool caller_only(0), three(3);
    const Sides alone = in_pieces(events, whole.left.size(), 128, caller_only);
    const Sides spread = in_pieces(events, whole.left.size(), 128, three);
    EXPECT_EQ(alone.left, spread.left);
    EXPECT_EQ(alone.right, spread.right);

    // Pieces restart the engines' single-precision lanes and take the
    // convolvers' direct heads: the same sound to rounding, not to the bit.
    float peak = 0.0f, worst = 0.0f;
    for (std::size_t i = 0; i < whole.left.size(); ++i) {
        peak = std::max({peak, std::fabs(whole.left[i]), std::fabs(whole.right[i])});
        worst = std::max({worst, std::fabs(whole.left[i] - alone.left[i]), std::fabs(whole.right[i] - alone.right[i])});
    }
    EXPECT_GT(peak, 0.01f);
    EXPECT_LT(worst, 1e-4f * peak);
}
