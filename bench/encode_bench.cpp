// The video encoder: colour conversion, H.264 and AAC encoding and the index
// move, per 1080p frame (a video has 30 a second). Run by hand:
//   build/release/bench/encode_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/video/encode/encode.hpp"
#include "app/video/encode/mp4.hpp"
#include "app/video/encode/nv12.hpp"
#include "app/video/encode/writer.hpp"

using namespace corvalune;
using namespace corvalune::video;

namespace {

namespace fs = std::filesystem;

// The process id in the name keeps runs that happen at the same time from sharing scratch files.
fs::path scratch(const char* name) {
    return fs::temp_directory_path() / ("corvalune_encode_bench_" + std::to_string(::getpid()) + "_" + name);
}

// A stand-in for a song video's frame: a dark background, a keyboard along
// the bottom and bars of colour falling at 400 pixels a second, so that the
// encoder has motion and edges to spend its bits on.
void paint(std::span<std::uint8_t> rgb, std::uint32_t w, std::uint32_t h, double t) {
    // Rectangles are clipped only at the right and bottom edges, against w and h.
    const auto fill = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, std::uint8_t r,
                          std::uint8_t g, std::uint8_t b) {
        for (std::uint32_t y = y0; y < std::min(y1, h); ++y)
            for (std::uint32_t x = x0; x < std::min(x1, w); ++x) {
                std::uint8_t* p = &rgb[(std::size_t{y} * w + x) * 3];
                p[0] = r, p[1] = g, p[2] = b;
            }
    };
    fill(0, 0, w, h, 16, 18, 22);
    // The keyboard takes the bottom seventh, split into 52 keys with a 1-pixel gap on each side;
    // at 1920x1080 keys_top is 926 and each key is 36 pixels wide.
    const std::uint32_t keys_top = h - h / 7;
    const std::uint32_t key = w / 52;
    for (std::uint32_t k = 0; k < 52; ++k) fill(k * key + 1, keys_top, (k + 1) * key - 1, h, 230, 230, 230);
    for (std::uint32_t k = 0; k < 88; ++k) {
        // Bar k starts falling at 0 to 9.9 s and is 60 to 259 pixels long. For k = 1 it starts at
        // 1.9 s with length 91, so at t = 3.0 its leading edge is at y = 440 and it covers rows
        // 349 to 440.
        const double start = (k * 7919 % 100) / 10.0;
        const double y = (t - start) * 400.0;
        const double length = 60.0 + (k * 31 % 200);
        // Skips bars that have not yet come in or whose top has passed the keyboard; bottom is
        // then clamped so bars stop at keys_top.
        if (y + length < 0 || y - length > keys_top) continue;
        const auto top = static_cast<std::uint32_t>(std::max(0.0, y - length));
        const auto bottom = static_cast<std::uint32_t>(std::clamp(y, 0.0, double(keys_top)));
        // Each of the 88 bars has a column w/88 wide, 21 pixels at 1920, with 2 pixels of margin
        // on each side.
        const std::uint32_t x = k * w / 88;
        fill(x + 2, top, x + w / 88 - 2, bottom, static_cast<std::uint8_t>(60 + k * 2), 140,
             static_cast<std::uint8_t>(240 - k * 2));
    }
}

// Interleaved stereo, with the same 16-bit sine of amplitude 8000 in both channels.
std::vector<std::int16_t> tone(std::size_t frames) {
    std::vector<std::int16_t> out(frames * 2);
    for (std::size_t i = 0; i < frames; ++i)
        out[2 * i] = out[2 * i + 1] =
            static_cast<std::int16_t>(std::lround(8000.0 * std::sin(0.0576 * static_cast<double>(i))));
    return out;
}

void BM_Nv12Frame(benchmark::State& state) {
    const std::uint32_t w = 1920, h = 1080;
    std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
    paint(rgb, w, h, 3.0);
    // The Y plane is w x h, and the interleaved chroma plane is half height, w x h/2 bytes; both
    // have a stride of w.
    std::vector<std::uint8_t> y(std::size_t{w} * h), uv(std::size_t{w} * h / 2);
    for (auto _ : state) {
        nv12::from_rgb(rgb, w, h, {y.data(), w, uv.data(), w});
        benchmark::DoNotOptimize(y.data());
        benchmark::DoNotOptimize(uv.data());
    }
}
BENCHMARK(BM_Nv12Frame)->Unit(benchmark::kMillisecond);

// One frame into the writer: conversion, H.264 (in x264's steady state, its
// threads busy) and 1600 sample frames of AAC. Painting is not timed.
void BM_EncodeFrame(benchmark::State& state) {
    // Argument 1 selects the portrait 1080x1920 frame.
    const bool tall = state.range(0) != 0;
    const std::uint32_t w = tall ? 1080 : 1920, h = tall ? 1920 : 1080;
    const fs::path path = scratch("frame.mp4");
    Result<ff::Writer> writer = ff::Writer::create(path, w, h);
    if (!writer.ok()) {
        state.SkipWithError(writer.error().c_str());
        return;
    }
    std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
    // 1600 sample frames per picture match 30 pictures a second at 48000 frames a second.
    const std::vector<std::int16_t> sound = tone(1600);
    std::uint64_t f = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Pictures are painted at t = f/30, so the bars move as in a 30-fps video; painting runs
        // with timing paused.
        paint(rgb, w, h, static_cast<double>(f) / 30.0);
        state.ResumeTiming();
        Result<nv12::Planes> planes = writer->picture();
        nv12::from_rgb(rgb, w, h, *planes);
        if (!writer->write_picture(f++) || !writer->write_sound(sound)) state.SkipWithError("encoding failed");
    }
    (void)writer->finish();
    // Bytes per picture scaled to a minute at 30 pictures a second (1800). For example, 5 MB over
    // 600 pictures gives 15 MB a minute. The size is read after finish.
    state.counters["MB_per_minute"] = static_cast<double>(fs::file_size(path)) / 1e6 * 1800.0 / static_cast<double>(f);
    fs::remove(path);
}
BENCHMARK(BM_EncodeFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();

// A whole 20-second video through make::encode, painting included: the
// real-time factor of the encoding stage.
class Stand final : public make::Frames {
public:
    std::uint32_t width() const override { return 1920; }
    std::uint32_t height() const override { return 1080; }
    double song_length() const override { return 16.5; }
    std::span<const std::uint8_t> end_card() const override { return card_; }
    void scene(double t, std::span<std::uint8_t> rgb) const override { paint(rgb, 1920, 1080, t); }

private:
    std::vector<std::uint8_t> card_ = std::vector<std::uint8_t>(1920 * 1080 * 3, 200);
};

// The 16.5-second song plus the end card is encoded against 20 seconds of tone.
void BM_EncodeVideo20s(benchmark::State& state) {
    const Stand frames;
    const std::vector<std::int16_t> sound = tone(20 * 48000);
    const fs::path path = scratch("video.mp4");
    for (auto _ : state) {
        Watch watch;
        const make::Encoded e = make::encode(frames, sound, path, watch);
        if (e.end != make::Encoded::End::Finished) state.SkipWithError(e.text.c_str());
    }
    // Seconds of video made per second.
    state.counters["x_realtime"] =
        benchmark::Counter(20.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    fs::remove(path);
}
BENCHMARK(BM_EncodeVideo20s)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

// The index move of a one-minute video's worth of media data (60 MB).
void BM_IndexMove60MB(benchmark::State& state) {
    // Writes a synthetic MP4 whose moov box comes after mdat, giving index_first an index to move
    // ahead of the media.
    const fs::path source = scratch("move.mp4.part"), destination = scratch("move.mp4.part2");
    {
        std::ofstream out(source, std::ios::binary);
        const std::vector<char> chunk(1 << 20, 7);
        const std::uint32_t media = 60u << 20;
        // Box sizes and offsets in MP4 are 32-bit big-endian.
        const auto be = [&](std::uint32_t v) {
            const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
            out.write(b, 4);
        };
        // The ftyp box is 16 bytes: an 8-byte header, the brand and a minor version of 0.
        be(16), out.write("ftypisom", 8), be(0);
        // The mdat size counts its own 8-byte header as well as the 60 MiB of payload.
        be(media + 8), out.write("mdat", 4);
        for (int i = 0; i < 60; ++i) out.write(chunk.data(), chunk.size());
        // stco is an 8-byte header plus version/flags, an entry count and 4 bytes per entry: 16 +
        // 4 x 1800 = 7216.
        const std::uint32_t entries = 1800, stco = 16 + 4 * entries;
        // Each enclosing box adds its 8-byte header: stbl is 8 + stco and moov is 40 + stco.
        be(8 + 8 + 8 + 8 + 8 + stco), out.write("moov", 4), be(32 + stco), out.write("trak", 4), be(24 + stco),
            out.write("mdia", 4), be(16 + stco), out.write("minf", 4), be(8 + stco), out.write("stbl", 4);
        be(stco), out.write("stco", 4), be(0), be(entries);
        // Offsets start at 24, just past the 16-byte ftyp and the 8-byte mdat header, and step
        // through the media in equal shares.
        for (std::uint32_t i = 0; i < entries; ++i) be(24 + i * (media / entries));
    }
    for (auto _ : state) {
        if (!mp4::index_first(source, destination)) state.SkipWithError("index move failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(fs::file_size(source)));
    fs::remove(source);
    fs::remove(destination);
}
BENCHMARK(BM_IndexMove60MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
