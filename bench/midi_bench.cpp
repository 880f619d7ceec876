// The system's two edges: reading a MIDI file, writing the finished audio.
// Run by hand: build/release/bench/midi_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/files/flac.hpp"
#include "app/files/wav.hpp"
#include "engine/stream/midi.hpp"
#include "engine/util/random.hpp"

using namespace corvalune;

namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes. A file that cannot be opened yields an empty vector, which
// parse() takes as a missing fixture.
std::vector<std::uint8_t> load(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void parse(benchmark::State& state, const char* relative) {
    const std::vector<std::uint8_t> bytes = load(fs::path(CORVALUNE_FIXTURES) / relative);
    if (bytes.empty()) {
        state.SkipWithError("fixture missing");
        return;
    }
    // Keeps the event count from the last iteration, or 0 when that parse failed.
    std::size_t events = 0;
    for (auto _ : state) {
        Result<midi::Performance> p = midi::parse(bytes);
        benchmark::DoNotOptimize(p);
        events = p.ok() ? p->events.size() : 0;
    }
    // Bytes parsed are iterations × file size: 500 iterations of a 10 kB file count 5 MB.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.counters["events"] = static_cast<double>(events);
}

// The largest fixture, and the largest real performance.
void BM_ParseLargestFixture(benchmark::State& state) { parse(state, "edge/test-all-gs-sounds.mid"); }
void BM_ParseMoonlightSonata(benchmark::State& state) { parse(state, "music/dx555xv9093.mid"); }
BENCHMARK(BM_ParseLargestFixture)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseMoonlightSonata)->Unit(benchmark::kMicrosecond);

// Ten minutes at 48 kHz is 28,800,000 frames per channel.
constexpr double kSeconds = 600.0;
constexpr std::uint32_t kRate = 48000;

// Ten minutes of something like a piano render: decaying partials restruck
// every half second over a low noise floor, so that the encoder has real
// work to do (silence or pure tones would flatter it).
const Rendered& ten_minutes() {
    // The static local is built once, on the first call, and shared by every write benchmark. Each
    // benchmark calls ten_minutes() before its timed loop, so the synthesis is never timed.
    static const Rendered r = [] {
        Rendered out;
        out.sample_rate = kRate;
        const std::size_t frames = static_cast<std::size_t>(kSeconds * kRate);
        out.left.resize(frames);
        out.right.resize(frames);
        SplitMix64 noise(42);
        const double partials[] = {220.0, 440.7, 661.9, 884.1, 1107.3};
        for (std::size_t k = 0; k < frames; ++k) {
            const double t = static_cast<double>(k) / kRate;
            // Seconds since the latest strike, restruck every half second: at t = 1.2 s, since =
            // 0.2 s.
            const double since = std::fmod(t, 0.5);
            double l = 0.0, r = 0.0;
            for (int i = 0; i < 5; ++i) {
                // Partial i starts at 0.15/(i+1) and decays at 2+i per second: partial 0 at since
                // = 0.2 is 0.15·e^-0.4 ≈ 0.10.
                const double a = 0.15 / (i + 1) * std::exp(-since * (2.0 + i));
                l += a * std::sin(2 * M_PI * partials[i] * t);
                // The right channel's partials are sharpened by a factor of 1.0007 and shifted by
                // i radians, so the two channels are never identical.
                r += a * std::sin(2 * M_PI * partials[i] * 1.0007 * t + i);
            }
            // A noise floor about 1e-4 wide keeps the lowest bits changing, even where the
            // partials have decayed.
            out.left[k] = static_cast<float>(l + 1e-4 * (noise.uniform() - 0.5));
            out.right[k] = static_cast<float>(r + 1e-4 * (noise.uniform() - 0.5));
        }
        return out;
    }();
    return r;
}

// The process id in the name keeps two benchmark runs from writing the same scratch file.
fs::path scratch(const char* name) {
    return fs::temp_directory_path() / ("corvalune-bench-" + std::to_string(::getpid()) + "-" + name);
}

// Reads the file's size, then deletes it. x_realtime is a rate counter, so 600 s × iterations over
// the elapsed time gives seconds of audio written per second. The bytes counted are 28.8M frames ×
// 2 channels × 4 bytes, or 230.4 MB per iteration.
void report(benchmark::State& state, const fs::path& path) {
    const auto size = fs::file_size(path);
    fs::remove(path);
    state.counters["x_realtime"] =
        benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["file_MB"] = static_cast<double>(size) / 1e6;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ten_minutes().left.size() * 2 * 4));
}

void BM_WriteFlac(benchmark::State& state) {
    const Rendered& r = ten_minutes();
    const fs::path path = scratch("out.flac");
    // The argument is the bit depth, 24 or 16.
    const int bits = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const Status s = app::write_flac(path, r, bits);
        if (!s.ok()) state.SkipWithError(s.error().c_str());
    }
    report(state, path);
}
// UseRealTime measures wall time, so waits on the file system count as well as processor time.
BENCHMARK(BM_WriteFlac)->Arg(24)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteWav(benchmark::State& state) {
    const Rendered& r = ten_minutes();
    const fs::path path = scratch("out.wav");
    // The argument is an app::Format enumerator passed as an int, cast back here.
    const auto format = static_cast<app::Format>(state.range(0));
    for (auto _ : state) {
        const Status s = app::write_wav(path, r, format);
        if (!s.ok()) state.SkipWithError(s.error().c_str());
    }
    report(state, path);
}
BENCHMARK(BM_WriteWav)
    ->ArgName("format")
    ->Arg(static_cast<int>(app::Format::F32))
    ->Arg(static_cast<int>(app::Format::S24))
    ->Arg(static_cast<int>(app::Format::S16))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
