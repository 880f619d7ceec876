#include "app/video/job/sound.hpp"

#include <algorithm>
#include <cmath>

#include "engine/dsp/file_level.hpp"
#include "engine/stream/midi.hpp"
#include "engine/stream/offline.hpp"
#include "engine/util/numeric.hpp"

namespace corvalune::video::make {

namespace {

// Every video ends by fading over its last 1.2 s.
constexpr std::uint64_t kFadeFrames = 57600;
// Where the dither's generator starts on every call, so that the same song
// gives the same samples.
constexpr std::uint32_t kDitherSeed = 0x2545F491u;

std::uint8_t velocity_limit(std::uint8_t v) { return std::clamp<std::uint8_t>(v, 1, 127); }

// One channel's sample: scaled to 16 bits with triangular dither of one step
// (a − b, each 0..1), rounded and clamped, every operation in f32.
std::int16_t dithered(float x, std::uint32_t a, std::uint32_t b) {
    constexpr float kStep = 1.0f / 4294967296.0f;
    const float v = std::round(x * 32767.0f + (static_cast<float>(a) * kStep - static_cast<float>(b) * kStep));
    return static_cast<std::int16_t>(num::clamp(v, -32768.0f, 32767.0f));
}

}  // namespace

void apply_touch(const Touch& touch, std::span<stream::Event> events) {
    if (!touch.enabled) return;
    const double lo = velocity_limit(touch.low);
    const double hi = velocity_limit(touch.high);
    for (stream::Event& e : events) {
        if (e.kind.kind != stream::Kind::NoteOn || e.kind.velocity == 0) continue;
        const double x = (std::min<int>(e.kind.velocity, 127) - 1) / 126.0;
        const double v = std::round(lo + (hi - lo) * touch.curve(x));
        e.kind.velocity = static_cast<std::uint8_t>(num::clamp(v, 1.0, 127.0));
    }
}

Result<Sound> sound(EngineBuilder engine, std::span<const std::uint8_t> midi, const std::optional<Touch>& touch,
                    double seconds, Watch& watch) {
    Result<midi::Performance> performance = midi::parse(midi);
    if (!performance.ok()) return Error{performance.error()};
    std::vector<stream::Event>& events = performance->events;
    if (touch) apply_touch(*touch, events);

    // A song whose last event of any kind lies far beyond its notes could ask
    // for more sound than this machine holds; refused before anything is built.
    const std::uint64_t n = num::round_saturate<std::uint64_t>(seconds * kSoundRate);
    if (n > stream::frame_limit()) {
        return Error{"This song is too long for a video: its sound would need more memory than this computer has."};
    }

    Result<std::unique_ptr<stream::Engine>> built = engine(kSoundRate);
    engine = nullptr;
    if (!built.ok()) return Error{built.error()};
    std::unique_ptr<stream::Engine> piano = std::move(*built);

    const double last = events.empty() ? 0.0 : events.back().time;
    const double tail = num::max(seconds - last, 0.0) + 0.1;
    const stream::Progress progress = [&watch](double x) {
        watch.per_mille.store(num::saturate<std::uint32_t>(x * 0.25 * 1000.0), std::memory_order_relaxed);
        return !watch.cancel.load(std::memory_order_relaxed);
    };
    Result<stream::Channels> rendered =
        stream::render_offline_watched(*piano, events, kSoundRate, tail, nullptr, progress);
    piano.reset();  // the engine and its threads go before the long steps below
    if (watch.cancel.load(std::memory_order_relaxed)) return Error{std::string(kCancelled)};
    if (!rendered.ok()) return Error{rendered.error()};

    // Exactly as long as the video: cut, or padded with silence.
    const auto frames = static_cast<std::size_t>(n);
    std::vector<float> left(frames, 0.0f);
    std::vector<float> right(frames, 0.0f);
    {
        stream::Channels raw = std::move(*rendered);
        const std::size_t have = std::min(frames, std::min(raw.left.size(), raw.right.size()));
        std::copy_n(raw.left.begin(), have, left.begin());
        std::copy_n(raw.right.begin(), have, right.begin());
    }

    // A linear fade over the last 1.2 s (all of a shorter track): the first
    // faded frame keeps its level, the last keeps 1/c of it. A track of no
    // frames has nothing to fade.
    if (frames > 0) {
        const std::size_t c = static_cast<std::size_t>(std::min<std::uint64_t>(n, kFadeFrames));
        const float cf = static_cast<float>(c);
        for (std::size_t k = 0; k < c; ++k) {
            const float g = static_cast<float>(c - k) / cf;
            left[frames - c + k] *= g;
            right[frames - c + k] *= g;
        }
    }

    Sound out;
    out.report = FileLevel::loudness(kLoudness).apply(left, right, kSoundRate);

    out.samples.resize(2 * frames);
    std::uint32_t s = kDitherSeed;
    const auto step = [&s] { return s = xorshift(s); };
    for (std::size_t i = 0; i < frames; ++i) {
        const std::uint32_t a = step();
        const std::uint32_t b = step();
        out.samples[2 * i] = dithered(left[i], a, b);
        const std::uint32_t a2 = step();
        const std::uint32_t b2 = step();
        out.samples[2 * i + 1] = dithered(right[i], a2, b2);
    }
    return out;
}

}  // namespace corvalune::video::make
