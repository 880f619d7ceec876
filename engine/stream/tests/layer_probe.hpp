#pragma once
// A probe engine for the layer mix's tests and benchmark: it records what it
// is handed and plays a signal the test chooses, scaled by how many of its
// keys are down, with its events applied at their frames like a real engine.
#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "engine/dsp/reverb.hpp"
#include "engine/dsp/room.hpp"
#include "engine/params/params.hpp"
#include "engine/stream/engine.hpp"

namespace corvalune::stream::probe {

struct Handed {
    std::uint64_t call;  // render calls before it took effect
    std::size_t offset;
    EventKind event;
    friend bool operator==(const Handed&, const Handed&) = default;
};

// What the probe saw; shared, so it outlives the probe that the mix drops.
struct Log {
    std::vector<Handed> handed;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> prefetched;
    std::vector<std::thread::id> threads;  // one per render call
    std::vector<const float*> buffers;     // left buffer of each render call
    int forgets = 0;
    int pieces_asked = 0;
    bool dropped = false;
};

struct Config {
    float level = 1.0f;              // left; right plays half of it
    bool pattern = false;            // a frame-dependent shape instead of a constant
    bool by_keys = false;            // scaled by 1 + the number of keys down
    std::uint64_t sound_frames = ~0ull;  // silent from this frame on
    std::size_t voices = 0;          // active_voices, unless by_keys
    bool idle = false;               // idle() (also once sound_frames have passed)
    bool pieces = true;              // answer to pieces()
    bool throws = false;             // a render call fails
    Parts parts{};                   // answered by take_parts and last_piece
    std::size_t notes_ahead = 0;
    std::function<void()> before_render{};  // called first in every render call
};

class Probe final : public Engine {
public:
    explicit Probe(Config config, std::shared_ptr<Log> log, std::optional<RoomHandOver> room = std::nullopt)
        : config(config), log_(std::move(log)), room_(std::move(room)) {}
    ~Probe() override { log_->dropped = true; }

    void event(std::size_t offset, EventKind kind) override {
        log_->handed.push_back({calls_, offset, kind});
        queued_.push_back({calls_, std::min<std::size_t>(offset, 1023), kind});
    }
    void process(std::span<float> left, std::span<float> right) override { render(left, right, 1024); }
    bool pieces() override {
        ++log_->pieces_asked;
        return config.pieces;
    }
    void process_piece(std::span<float> left, std::span<float> right) override {
        render(left, right, std::min<std::size_t>(left.size(), 1024));
    }
    bool idle() const override { return config.idle || frame_ >= config.sound_frames; }
    std::size_t active_voices() const override { return config.by_keys ? down_.count() : config.voices; }
    void prefetch(std::uint8_t key, std::uint8_t velocity) override { log_->prefetched.emplace_back(key, velocity); }
    void forget_announced() override { ++log_->forgets; }
    std::size_t notes_ahead() const override { return config.notes_ahead; }
    Parts take_parts() override { return config.parts; }
    Parts last_piece() const override { return config.parts; }
    std::optional<RoomHandOver> take_room() override { return std::exchange(room_, std::nullopt); }

    // The plain signal at a frame of the probe's life, before the key factor.
    float base(std::uint64_t frame) const {
        if (frame >= config.sound_frames) return 0.0f;
        if (!config.pattern) return config.level;
        return config.level * (0.25f + static_cast<float>((frame * 37 + 11) % 101) / 101.0f);
    }

    Config config;

private:
    void render(std::span<float> left, std::span<float> right, std::size_t n) {
        log_->threads.push_back(std::this_thread::get_id());
        log_->buffers.push_back(left.data());
        if (config.before_render) config.before_render();
        if (config.throws) throw std::runtime_error("probe failed");
        std::stable_sort(queued_.begin(), queued_.end(),
                         [](const Handed& a, const Handed& b) { return a.offset < b.offset; });
        std::size_t next = 0;
        for (std::size_t j = 0; j < n; ++j) {
            for (; next < queued_.size() && std::min(queued_[next].offset, n - 1) == j; ++next)
                apply(queued_[next].event);
            float v = base(frame_ + j);
            if (config.by_keys) v *= 1.0f + static_cast<float>(down_.count());
            left[j] = v;
            right[j] = 0.5f * v;
        }
        queued_.clear();
        frame_ += n;
        ++calls_;
    }

    void apply(EventKind e) {
        if (e.kind == Kind::NoteOn && e.velocity > 0) down_.set(e.key);
        if (e.kind == Kind::NoteOff || (e.kind == Kind::NoteOn && e.velocity == 0)) down_.reset(e.key);
    }

    std::shared_ptr<Log> log_;
    std::optional<RoomHandOver> room_;
    std::vector<Handed> queued_;
    std::bitset<128> down_;
    std::uint64_t frame_ = 0;
    std::uint64_t calls_ = 0;
};

// The knobs of a small room: short enough to render its whole tail in a test.
inline std::vector<double> room_values(double decay = 0.35) {
    Params p;
    const std::pair<const char*, double> knobs[] = {{"reverb_amount", 0.22},    {"reverb_decay", decay},
                                                    {"reverb_size", 0.3},       {"reverb_predelay", 6.0},
                                                    {"reverb_brightness", 0.55}, {"reverb_character", 2.0}};
    for (const auto& [name, value] : knobs)
        if (!p.set(name, value).ok()) throw std::logic_error(name);
    return p.values;
}

// The room a parameter set gives, handed over as an engine would.
inline RoomHandOver real_room(const std::vector<double>& values, double rate, std::uint64_t seed, float gain) {
    return {room::key(values, rate, seed), Room::create(values, rate, seed), gain};
}

// A room whose responses are a single unit impulse: it passes its input on,
// multiplied by 1 + wet.
inline RoomHandOver impulse_room(std::string key, float wet, float gain, double rate) {
    const reverb::Irs irs{{std::vector<float>{1.0f}, std::vector<float>{1.0f}}};
    return {std::move(key), Room::with_responses(irs, wet / 0.8, rate), gain};
}

}  // namespace corvalune::stream::probe
