// The layer mix with real pianos: three SynthEngine layers (layer_pianos.hpp)
// playing the start of a recorded performance, in whole blocks and in pieces
// on pools of several widths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/stream/layer_pool.hpp"
#include "engine/stream/layers.hpp"
#include "engine/stream/offline.hpp"
#include "engine/stream/tests/layer_pianos.hpp"
#include "engine/util/numeric.hpp"

using namespace corvalune;
using namespace corvalune::stream;

namespace {

constexpr double kRate = 48000.0;

struct Sides {
    std::vector<float> left, right;
};

Sides whole_blocks(const std::vector<Event>& events) {
    auto mix = pianos::three(kRate, false);
    auto raw = render_offline_timed(*mix, events, kRate, 1.0, nullptr);
    EXPECT_TRUE(raw.ok());
    return {{raw->left.begin(), raw->left.end()}, {raw->right.begin(), raw->right.end()}};
}

// The events handed over as the offline driver would, but before the piece
// their frame falls in.
Sides in_pieces(const std::vector<Event>& events, std::size_t frames, std::size_t piece, layers::LayerPool& pool) {
    auto mix = pianos::three(kRate, true);
    mix->use_pool(pool);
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
    const std::vector<Event> events = pianos::opening("wq296df7434.mid", 3.0);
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
