/*
 * Runs the room reverb on a stereo stream in place. `create` turns a parameter list into impulse
 * responses, and `with_responses` builds two or four convolvers with staggered phases and a tail
 * length taken from `guard`. Each `run` call convolves one block or piece, mixes wet and dry into
 * the caller's buffers, then updates the silence counters kept in the Room between calls. Once
 * those counters allow it, the convolvers are rested.
 */
#include "engine/dsp/room.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "engine/dsp/side_by_side.hpp"
#include "engine/util/fatal.hpp"
#include "engine/util/number_text.hpp"
#include "engine/util/numeric.hpp"
#include "engine/util/silence.hpp"

namespace corvalune::stream::room {
namespace {

// Counters stop at the maximum instead of wrapping to a small value, which would restart the wait
// for rest; for example, max − 10 plus 1024 gives max.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool quiet(std::span<const float> x) {
    // NaN is not below the threshold, so it keeps the room awake.
    return std::all_of(x.begin(), x.end(), [](float v) { return std::fabs(v) < kQuiet; });
}

// Half-open ranges meet only if each starts before the other ends; an empty span never overlaps
// anything.
bool overlap(std::span<const float> a, std::span<const float> b) {
    if (a.empty() || b.empty()) return false;
    return a.data() < b.data() + b.size() && b.data() < a.data() + a.size();
}

}  // namespace

Room::Room(Stage stage, float wet, std::uint64_t minimum_tail, std::uint64_t tail)
    : wet_left_(kBlock, 0.0f),
      wet_right_(kBlock, 0.0f),
      right_to_left_(kBlock, 0.0f),
      right_to_right_(kBlock, 0.0f),
      stage_(std::move(stage)),
      minimum_tail_(minimum_tail),
      tail_(tail),
      wet_(wet) {}

std::optional<Room> Room::create(std::span<const double> values, double rate, std::uint64_t seed) {
    const auto spec = dsp::ReverbSpec::from_params(values);
    if (!spec) return std::nullopt;
    const auto irs = reverb::irs(*spec, rate, seed);
    return with_responses(*irs, spec->amount, rate);
}

Room Room::with_responses(const reverb::Irs& irs, double amount, double rate) {
    const std::size_t count = irs.responses.size();
    if (count != 2 && count != 4) fatal("a room needs two or four impulse responses");
    // The minimum tail is 0.2 s of frames: 9600 at 48000 Hz.
    const auto minimum_tail = num::saturate<std::uint64_t>(0.2 * rate);
    Stage stage;
    stage.convolvers.reserve(count);
    std::uint64_t tail = minimum_tail;
    for (std::size_t i = 0; i < count; ++i) {
        // A pair takes phases 0 and 2, four responses 0 to 3, so that no two
        // convolvers of a pair do their large transforms in the same block.
        const auto phase = static_cast<unsigned>(count == 2 ? 2 * i : i);
        stage.convolvers.push_back(conv::Convolver::with_late(irs.responses[i], kBlock, phase));
        // The room's tail is the longest guard of any response, and never shorter than the minimum
        // tail.
        tail = std::max(tail, guard(irs.responses[i], minimum_tail));
    }
    // The wet gain is 0.8 times the amount, so an amount of 1 gives 0.8; dry stays at its default
    // of 1.
    return Room(std::move(stage), static_cast<float>(0.8 * amount), minimum_tail, tail);
}

void Room::run(std::span<float> left, std::span<float> right, bool pieces, bool spread) {
    // In pieces, n follows the left length capped at one block; whole blocks always use exactly
    // kBlock frames.
    std::size_t n = kBlock;
    if (pieces) {
        n = std::min(left.size(), kBlock);
        if (right.size() < n) fatal("the room stage was given a right channel shorter than its left");
    } else if (left.size() < kBlock || right.size() < kBlock) {
        fatal("the room stage was given less than one whole block");
    }
    const auto l = left.first(n);
    const auto r = right.first(n);
    if (overlap(l, r)) fatal("the room stage was given overlapping channels");
    // Silence is tested on the input, before the mix below overwrites l and r with the output.
    const bool silent = is_silent(l) && is_silent(r);

    const auto wl = std::span<float>(wet_left_).first(n);
    const auto wr = std::span<float>(wet_right_).first(n);
    // Pieces go through the chunked path, which accepts any length up to a block.
    const auto convolve = [pieces](conv::Convolver& c, std::span<const float> in, std::span<float> out) {
        if (pieces) {
            c.process_chunk(in, out);
        } else {
            c.process(in, out);
        }
    };
    auto& cs = stage_.convolvers;
    if (stage_.quad()) {
        const auto rl = std::span<float>(right_to_left_).first(n);
        const auto rr = std::span<float>(right_to_right_).first(n);
        const auto a = [&] { convolve(cs[0], l, wl); };
        const auto b = [&] { convolve(cs[1], l, wr); };
        const auto c = [&] { convolve(cs[2], r, rl); };
        const auto d = [&] { convolve(cs[3], r, rr); };
        dsp::side_by_side_if(spread, a, b, c, d);
        // Each convolver wrote to its own buffer so the four could run at once; the right input's
        // share is added to each wet side only after all of them finish.
        for (std::size_t i = 0; i < n; ++i) wl[i] += rl[i];
        for (std::size_t i = 0; i < n; ++i) wr[i] += rr[i];
    } else {
        const auto a = [&] { convolve(cs[0], l, wl); };
        const auto b = [&] { convolve(cs[1], r, wr); };
        dsp::side_by_side_if(spread, a, b);
    }

    const float wet = wet_;
    const float dry = dry_;
    for (std::size_t i = 0; i < n; ++i) l[i] = wl[i] * wet + l[i] * dry;
    for (std::size_t i = 0; i < n; ++i) r[i] = wr[i] * wet + r[i] * dry;

    // Any sound in the input starts the rest logic over.
    if (!silent) {
        rested_ = false;
        silent_input_ = 0;
        quiet_output_ = 0;
        return;
    }
    silent_input_ = add_saturating(silent_input_, n);
    // Only an unbroken run of quiet output counts: one loud frame sets the count back to 0.
    quiet_output_ = quiet(l) && quiet(r) ? add_saturating(quiet_output_, n) : 0;
    // Resting needs input silent for at least tail_ frames and output quiet for at least
    // minimum_tail_ frames.
    if (rested_ || silent_input_ < tail_ || quiet_output_ < minimum_tail_) return;
    // The tail has passed and what is left is inaudible: drop it once, so
    // the convolvers stop working through their late partitions.
    if (busy()) {
        for (auto& c : cs) c.rest();
        quiet_output_ = 0;
    }
    // rested_ is set even when nothing was busy, so the check is skipped for the rest of this
    // silent stretch.
    rested_ = true;
}

bool Room::busy() const {
    return std::any_of(stage_.convolvers.begin(), stage_.convolvers.end(),
                       [](const conv::Convolver& c) { return !c.idle(); });
}

std::string key(std::span<const double> values, double rate, std::uint64_t seed) {
    const auto spec = dsp::ReverbSpec::from_params(values);
    if (!spec) return "off";
    return spec->text() + " at " + num::format_plain(rate) + " seed " + std::to_string(seed);
}

std::uint64_t guard(std::span<const float> response, std::uint64_t minimum_tail) {
    if (response.empty()) return 0;
    // Peaks are taken per block, rounding up: 2500 frames give 3 blocks.
    const std::size_t blocks = (response.size() + kBlock - 1) / kBlock;
    std::vector<float> peaks(blocks, 0.0f);
    for (std::size_t i = 0; i < response.size(); ++i) {
        float& p = peaks[i / kBlock];
        p = num::max(p, std::fabs(response[i]));  // NaN is ignored
    }
    // The window is the minimum tail in whole blocks, rounded up: 9600 frames give 10 blocks.
    const std::uint64_t window = std::max<std::uint64_t>(1, minimum_tail / kBlock + (minimum_tail % kBlock != 0));
    // Walk back from the end while the tail from block g on stays within ten
    // times the loudest of the window's blocks before it: a late block that
    // stands out (an echo) keeps the guard from cutting it off.
    std::size_t d = blocks;
    float tail_peak = 0.0f;
    for (;;) {
        const std::size_t g = d - 1;
        // The walk stops once fewer than window blocks lie before g.
        if (g < window) break;
        float before = 0.0f;
        for (std::size_t j = g - window; j < g; ++j) before = num::max(before, peaks[j]);
        before *= 10.0f;
        tail_peak = num::max(tail_peak, peaks[g]);
        if (tail_peak > before) break;
        d = g;
    }
    // The guard is a whole number of blocks: d = 12 gives 12288 frames.
    return static_cast<std::uint64_t>(d) * kBlock;
}

}  // namespace corvalune::stream::room
