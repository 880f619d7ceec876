// The OSC codec of the composer link: messages decoded and encoded per second.
// Run by hand: build/release/bench/osc_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "app/osc/codec.hpp"

using namespace corvalune;
using namespace corvalune::osc;

namespace {

std::vector<std::uint8_t> bytes(const Result<std::vector<std::uint8_t>>& r) {
    return r.ok() ? r.value() : std::vector<std::uint8_t>{};
}

const std::vector<Arg> kNoteArgs = {Arg(60), Arg(100), Arg(1)};
const std::vector<Arg> kPongArgs = {Arg(7), Arg("Corvalune Player"), Arg(1), Arg("a session token")};

void decode(benchmark::State& state, const std::vector<std::uint8_t>& datagram) {
    std::vector<Message> out;
    std::size_t messages = 0;
    for (auto _ : state) {
        out.clear();
        element(datagram, std::nullopt, out, 0);
        benchmark::DoNotOptimize(out.data());
        messages += out.size();
    }
    if (out.empty()) state.SkipWithError("nothing decoded");
    state.SetItemsProcessed(static_cast<std::int64_t>(messages));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * datagram.size()));
}

// One note-on, the commonest datagram of the link.
void BM_DecodeNoteOn(benchmark::State& state) { decode(state, bytes(encode("/cv/note_on", kNoteArgs))); }

// A chord of 32 notes in one timed bundle.
void BM_DecodeBundle32(benchmark::State& state) {
    const std::vector<std::uint8_t> note = bytes(encode("/cv/note_on", kNoteArgs));
    std::vector<std::uint8_t> datagram = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0xE9, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 32; ++i) {
        const auto size = static_cast<std::uint32_t>(note.size());
        datagram.insert(datagram.end(), {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                                         static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)});
        datagram.insert(datagram.end(), note.begin(), note.end());
    }
    decode(state, datagram);
}

// A ping answer: texts to check as UTF-8 and copy.
void BM_DecodePong(benchmark::State& state) { decode(state, bytes(encode("/cv/pong", kPongArgs))); }

void encode(benchmark::State& state, const char* address, const std::vector<Arg>& args) {
    for (auto _ : state) {
        Result<std::vector<std::uint8_t>> r = encode(address, args);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_EncodeNoteOn(benchmark::State& state) { encode(state, "/cv/note_on", kNoteArgs); }
void BM_EncodePong(benchmark::State& state) { encode(state, "/cv/pong", kPongArgs); }

BENCHMARK(BM_DecodeNoteOn);
BENCHMARK(BM_DecodeBundle32);
BENCHMARK(BM_DecodePong);
BENCHMARK(BM_EncodeNoteOn);
BENCHMARK(BM_EncodePong);

}  // namespace
