// Song-video pictures: painting one frame (the aim is well under 16 ms on
// one core, so a video renders faster than it plays), preparing the painter,
// and the vivid colour of a small picture.
#include <benchmark/benchmark.h>

#include <vector>

#include "app/video/draw.hpp"
#include "app/video/palette.hpp"
#include "engine/util/random.hpp"

using namespace corvalune;
using namespace corvalune::video;

namespace {

// A busy two-hand piece: 16 notes a second for two minutes, many sounding at once.
Song busy_song() {
    Song song;
    song.hands = true;
    SplitMix64 random(7);
    for (int i = 0; i < 120 * 16; ++i) {
        const double start = i / 16.0;
        const auto key = static_cast<std::uint8_t>(21 + random.next() % 88);
        const auto channel = static_cast<std::uint8_t>(10 + random.next() % 2);
        const double length = 0.1 + static_cast<double>(random.next() % 1000) / 500.0;
        song.notes.push_back({start, start + length, key, channel, static_cast<std::uint8_t>(1 + random.next() % 127)});
    }
    song.length = 122.0;
    return song;
}

Look look(bool landscape) {
    Look l;
    l.title = "Prelude and Fugue in C sharp minor";
    l.second = "Book One";
    l.made_with = "Made with Ostrevik + Corvalune";
    l.landscape = landscape;
    return l;
}

void BM_PaintFrame(benchmark::State& state) {
    const bool landscape = state.range(0) != 0;
    Result<Painter> painter = Painter::make(busy_song(), look(landscape));
    if (!painter) {
        state.SkipWithError(painter.error().c_str());
        return;
    }
    Picture frame;
    int n = 0;
    for (auto _ : state) {
        // Frames at 30 a second through the middle of the song.
        painter->scene(60.0 + (n++ % 300) / 30.0, frame);
        benchmark::DoNotOptimize(frame.pixels.data());
    }
    state.SetLabel(landscape ? "1920x1080" : "1080x1920");
}
BENCHMARK(BM_PaintFrame)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_PreparePainter(benchmark::State& state) {
    const Song song = busy_song();
    for (auto _ : state) {
        Result<Painter> painter = Painter::make(song, look(true));
        benchmark::DoNotOptimize(painter.ok());
    }
}
BENCHMARK(BM_PreparePainter)->Unit(benchmark::kMillisecond);

void BM_VividColour(benchmark::State& state) {
    // A small picture's worth of varied colour: 560 x 240.
    std::vector<std::uint8_t> px(560 * 240 * 3);
    SplitMix64 random(3);
    for (std::size_t i = 0; i < px.size(); i += 3) {
        const std::size_t x = (i / 3) % 560;
        px[i] = static_cast<std::uint8_t>(x / 3 + random.next() % 40);
        px[i + 1] = static_cast<std::uint8_t>(120 + random.next() % 60);
        px[i + 2] = static_cast<std::uint8_t>(255 - x / 3);
    }
    for (auto _ : state) benchmark::DoNotOptimize(palette::vivid(px));
}
BENCHMARK(BM_VividColour)->Unit(benchmark::kMillisecond);

}  // namespace
