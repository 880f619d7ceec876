// A one-minute 1080p song video made end to end by the video job: the
// piano's sound at final quality, every frame painted, converted to NV12 and
// encoded, the index moved and the file renamed into place. The aim is a
// video made faster than it plays (x_realtime above 1). The counters say
// where the time goes, in seconds: the sound (engine built, song rendered,
// levelled, dithered), painting, the RGB-to-NV12 conversion (timed apart on
// the same frames), the encoders and muxer (the rest of the encoding stage),
// and the finish (index move and rename).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/sound/sound.hpp"
#include "app/video/encode/nv12.hpp"
#include "app/video/job/job.hpp"
#include "engine/params/params.hpp"
#include "engine/stream/tests/smf_builder.hpp"
#include "engine/util/random.hpp"

using namespace corvalune;
using namespace corvalune::video;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A minute of two-handed playing: a melody of four notes a second on channel
// 11 over a left hand of two-note chords each half second on channel 12.
smf_builder::Bytes minute_song() {
    SplitMix64 random(11);
    smf_builder::Track right;
    for (int i = 0; i < 240; ++i) {
        const auto key = static_cast<std::uint8_t>(64 + random.next() % 20);
        right.at(0, {0x9A, key, static_cast<std::uint8_t>(60 + random.next() % 50)}).at(240, {0x8A, key, 0});
    }
    smf_builder::Track left;
    for (int i = 0; i < 120; ++i) {
        const auto key = static_cast<std::uint8_t>(36 + random.next() % 16);
        left.at(0, {0x9B, key, 70}).at(0, {0x9B, static_cast<std::uint8_t>(key + 7), 64});
        left.at(480, {0x8B, key, 0}).at(0, {0x8B, static_cast<std::uint8_t>(key + 7), 0});
    }
    // 480 ticks a beat at 120 bpm: 240 ticks is a quarter second.
    return smf_builder::smf(480, {right.end(), left.end()});
}

// The painter as the encoder sees it, with the time spent painting summed.
class TimedFrames final : public make::Frames {
public:
    TimedFrames(const make::Frames& inner, double& painting) : inner_(inner), painting_(painting) {}
    std::uint32_t width() const override { return inner_.width(); }
    std::uint32_t height() const override { return inner_.height(); }
    double song_length() const override { return inner_.song_length(); }
    std::span<const std::uint8_t> end_card() const override { return inner_.end_card(); }
    void scene(double t, std::span<std::uint8_t> rgb) const override {
        const Clock::time_point start = Clock::now();
        inner_.scene(t, rgb);
        painting_ += since(start);
    }

private:
    const make::Frames& inner_;
    double& painting_;
};

void BM_VideoMinute1080p(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / ("corvalune_video_job_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const smf_builder::Bytes midi = minute_song();
    std::ofstream(dir / "minute.mid", std::ios::binary)
        .write(reinterpret_cast<const char*>(midi.data()), static_cast<std::streamsize>(midi.size()));
    Result<Params> params = params::preset("default");
    if (!params.ok()) {
        state.SkipWithError(params.error().c_str());
        return;
    }

    double total = 0, sound = 0, painting = 0, encoding = 0, finish = 0, length = 0;
    std::uint64_t frames = 0;
    for (auto _ : state) {
        Job job;
        job.midi = dir / "minute.mid";
        job.folder = dir / "videos";
        job.engine = [p = *params](double rate) {
            return app::EngineSpec{1, 18.0, app::Quality::Final}.build(p, rate);
        };
        job.look.title = "One Minute";
        job.look.made_with = "Made with Corvalune";
        job.look.landscape = true;

        make::Machine machine = make::this_machine();
        Clock::time_point began = Clock::now(), encoded{};
        machine.encode = [&](const make::Frames& f, std::span<const std::int16_t> samples, const fs::path& work,
                             bool, Watch& watch) {
            sound += since(began);
            const Clock::time_point start = Clock::now();
            const TimedFrames timed(f, painting);
            const make::Encoded e = make::encode(timed, samples, work, watch);
            encoding += since(start);
            frames += make::frame_count(make::video_seconds(f.song_length(), !f.end_card().empty()));
            encoded = Clock::now();
            return e;
        };
        Watch watch;
        const Result<Made> made = make::make(std::move(job), watch, machine);
        if (!made.ok()) {
            state.SkipWithError(made.error().c_str());
            break;
        }
        finish += since(encoded);
        total += since(began);
        length += made->length;
        fs::remove(made->path);
    }

    // The conversion alone, on a painted-looking frame, times the frames made.
    std::vector<std::uint8_t> rgb(1920 * 1080 * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 11));
    std::vector<std::uint8_t> y(1920 * 1080), uv(1920 * 540);
    const nv12::Planes planes{y.data(), 1920, uv.data(), 1920};
    const Clock::time_point start = Clock::now();
    constexpr int kTimes = 60;
    for (int i = 0; i < kTimes; ++i) nv12::from_rgb(rgb, 1920, 1080, planes);
    const double converting = since(start) / kTimes * static_cast<double>(frames);

    const double runs = static_cast<double>(state.iterations());
    state.counters["x_realtime"] = total > 0 ? length / total : 0.0;
    state.counters["sound_s"] = sound / runs;
    state.counters["paint_s"] = painting / runs;
    state.counters["convert_s"] = converting / runs;
    state.counters["encode_s"] = (encoding - painting - converting) / runs;
    state.counters["finish_s"] = finish / runs;
    fs::remove_all(dir);
}
BENCHMARK(BM_VideoMinute1080p)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
