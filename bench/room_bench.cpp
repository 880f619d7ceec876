// The room stage on one core at 48 kHz, fed continuous stereo sound: the
// longest modelled room (Cavern, four responses of up to 14 s), a concert
// hall, a small room and the plain pair, in whole 1024-frame blocks and in
// pieces of 128; and a rested room fed silence.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/dsp/reverb.hpp"
#include "engine/dsp/room.hpp"
#include "engine/params/params.hpp"
#include "engine/util/cpu.hpp"
#include "engine/util/random.hpp"

using namespace corvalune;
using stream::room::kBlock;
using stream::room::Room;

namespace {

constexpr double kRate = 48000;

// The knob values the reverb-type list sets for a room of the table; 0 is the
// plain generator with the default knobs.
std::vector<double> values_of(unsigned character) {
    Params p;
    if (character > 0) {
        const auto& row = reverb::REVERB_ROOMS[character - 1];
        p.values[knob_index("reverb_amount")] = row.amount;
        p.values[knob_index("reverb_decay")] = row.decay;
        p.values[knob_index("reverb_size")] = row.size;
        p.values[knob_index("reverb_predelay")] = row.predelay;
        p.values[knob_index("reverb_brightness")] = row.brightness;
    } else {
        p.values[knob_index("reverb_amount")] = 0.3;
    }
    p.values[knob_index("reverb_character")] = character;
    return p.values;
}

std::string name_of(unsigned character) {
    return character == 0 ? std::string("plain pair") : std::string(reverb::REVERB_ROOMS[character - 1].name);
}

std::vector<float> noise(std::size_t n, std::uint64_t seed) {
    SplitMix64 r(seed);
    std::vector<float> v(n);
    for (auto& x : v) x = static_cast<float>(0.25 * (2 * r.uniform() - 1));
    return v;
}

void report(benchmark::State& state, std::size_t frames_per_iteration) {
    const auto frames = static_cast<double>(frames_per_iteration);
    state.counters["per_frame"] =
        benchmark::Counter(frames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["x_realtime"] = benchmark::Counter(frames / kRate, benchmark::Counter::kIsIterationInvariantRate);
}

// range(0): character; range(1): piece length (1024 = whole blocks);
// range(2): 1 forces the plain kernels. One iteration is one block.
void BM_RoomSounding(benchmark::State& state) {
    const auto character = static_cast<unsigned>(state.range(0));
    const auto piece = static_cast<std::size_t>(state.range(1));
    cpu::force_plain(state.range(2) != 0);
    state.SetLabel(name_of(character));
    auto room = Room::create(values_of(character), kRate, 1);
    // Sixty-four blocks of input, looped: longer than several late periods.
    const std::size_t frames = 64 * kBlock;
    const auto in_l = noise(frames, 2), in_r = noise(frames, 3);
    std::vector<float> left(kBlock), right(kBlock);
    std::size_t at = 0;
    for (auto _ : state) {
        std::copy_n(in_l.begin() + static_cast<std::ptrdiff_t>(at), kBlock, left.begin());
        std::copy_n(in_r.begin() + static_cast<std::ptrdiff_t>(at), kBlock, right.begin());
        if (piece == kBlock) {
            room->run(left, right, false);
        } else {
            for (std::size_t s = 0; s < kBlock; s += piece) {
                room->run(std::span(left).subspan(s, piece), std::span(right).subspan(s, piece), true);
            }
        }
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        at = (at + kBlock) % frames;
    }
    report(state, kBlock);
    cpu::force_plain(false);
}
BENCHMARK(BM_RoomSounding)
    ->ArgNames({"character", "piece", "plain"})
    ->Args({28, 1024, 0})
    ->Args({28, 128, 0})
    ->Args({28, 1024, 1})
    ->Args({15, 1024, 0})
    ->Args({15, 128, 0})
    ->Args({2, 1024, 0})
    ->Args({0, 1024, 0})
    ->Args({0, 128, 0});

// A room that has rested, fed silence: the silence tests and the mix.
void BM_RoomRested(benchmark::State& state) {
    const auto character = static_cast<unsigned>(state.range(0));
    const auto piece = static_cast<std::size_t>(state.range(1));
    state.SetLabel(name_of(character));
    auto room = Room::create(values_of(character), kRate, 1);
    std::vector<float> left(kBlock, 0.0f), right(kBlock, 0.0f);
    // The room works in place: clear its output before every block of silence.
    const auto silence = [&] {
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
    };
    left[0] = 0.5f;
    room->run(left, right, false);
    while (room->busy()) {
        silence();
        room->run(left, right, false);
    }
    silence();
    for (auto _ : state) {
        for (std::size_t s = 0; s < kBlock; s += piece) {
            room->run(std::span(left).subspan(s, piece), std::span(right).subspan(s, piece), piece != kBlock);
        }
        benchmark::DoNotOptimize(left.data());
    }
    report(state, kBlock);
}
BENCHMARK(BM_RoomRested)->ArgNames({"character", "piece"})->Args({28, 1024})->Args({28, 128});

}  // namespace
