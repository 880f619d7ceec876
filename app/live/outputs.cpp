// The player on sound devices: the start for the shared and exclusive
// outputs and for none (kinds 0 to 2), the render thread that keeps their
// ring filled, and the rates the outputs run at. A player made for a host
// (player.cpp) needs none of it.
#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/devices/exclusive.hpp"
#include "app/devices/open_shared.hpp"
#include "app/devices/shared_out.hpp"
#include "app/live/feed.hpp"
#include "app/live/player.hpp"
#include "app/live/priority.hpp"
#include "app/live/renderer.hpp"
#include "app/live/ring.hpp"
#include "app/live/tap.hpp"
#include "engine/util/numeric.hpp"

namespace corvalune::live {

using SteadyClock = std::chrono::steady_clock;

namespace player {

Result<double> output_rate(const std::uint32_t kind, const std::uint32_t rate) {
    switch (kind) {
        case kSharedOutput: return devices::default_shared_rate();
        case kExclusiveOutput: {
            std::optional<Result<double>> answer;
            try {
                std::thread([&answer] {
                    try {
                        answer.emplace(devices::alsa::rate(devices::alsa::system_alsa()));
                    } catch (...) {
                    }
                }).join();
            } catch (const std::system_error&) {
            }
            if (!answer) return Error{"the sound output could not be asked"};
            return std::move(*answer);
        }
        case kSilentOutput: return 48000.0;
        case kHostOutput: return static_cast<double>(rate);
        default: return Error{"there is no sound output of kind " + std::to_string(kind)};
    }
}

}  // namespace player

namespace {

// The render thread: keeps the ring filled up to the effective delay (less a
// little) ahead of what the device has consumed.
void render_loop(std::unique_ptr<Renderer> renderer, std::shared_ptr<Ring<float>> ring,
                 std::shared_ptr<Clock> clock, std::shared_ptr<Stats> stats,
                 std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<WakeUp> wake,
                 const std::uint64_t effective, const bool piece_mode) {
    raise_this_thread(Priority::ProAudio);
    const std::size_t h = piece_mode ? 128 : stream::kBlock;
    const std::uint64_t margin = piece_mode ? 128 : 512;
    const std::uint64_t lead = effective > margin ? effective - margin : 0;
    std::vector<float> interleaved(2 * stream::kBlock);
    std::uint64_t skipped = 0;  // silence the device played, made up for
    while (!stop->load(std::memory_order_acquire)) {
        // The device played silence while the ring was dry: the clock moved
        // on, and the renderer moves on with it rather than fall behind.
        const std::uint64_t silent = clock->silent.load(std::memory_order_relaxed);
        if (silent > skipped) {
            renderer->skip(silent - skipped);
            skipped = silent;
        }
        renderer->take();
        const std::uint64_t consumed = clock->frames.load(std::memory_order_relaxed);
        const std::uint64_t horizon = std::max<std::uint64_t>(consumed + lead, h);
        if (renderer->total() + h <= horizon && ring->free_space() >= 2 * h) {
            renderer->render(h);
            if (ring->free_space() >= 2 * h) {
                const auto l = renderer->out_left(), r = renderer->out_right();
                for (std::size_t i = 0; i < h; ++i) {
                    interleaved[2 * i] = l[i];
                    interleaved[2 * i + 1] = r[i];
                }
                ring->write(std::span<const float>(interleaved).first(2 * h));
            }
            renderer->done(h);
            continue;
        }
        if (stats->callbacks.load(std::memory_order_relaxed) >= 5) stats->started.store(true, std::memory_order_relaxed);
        std::unique_lock lock(wake->lock);
        wake->signal.wait_for(lock, std::chrono::milliseconds(2));
    }
}

// Without a device: drains 480 frames every 480 / rate seconds, on absolute
// deadlines so the pace does not drift.
void pace(Feed feed, std::shared_ptr<std::atomic<bool>> stop, const double rate) {
    raise_this_thread(Priority::TimeCritical);
    std::vector<float> buffer(960);
    const auto start = SteadyClock::now();
    for (std::uint64_t b = 480;; b += 480) {
        if (stop->load(std::memory_order_acquire)) return;
        feed.fill(buffer, 2);
        const auto deadline =
            start + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(static_cast<double>(b) / rate));
        std::this_thread::sleep_until(deadline);
    }
}

// The device reader as the back-ends see it: fills, and the statistics the
// exclusive output counts its late periods in.
class FeedSource final : public devices::Source {
public:
    FeedSource(Feed feed, std::shared_ptr<Stats> stats) : feed_(std::move(feed)), stats_(std::move(stats)) {}
    void fill(std::span<float> buffer, std::size_t channels) override { feed_.fill(buffer, channels); }
    bool started() const override { return stats_->started.load(std::memory_order_relaxed); }
    void count_dropout() override { stats_->dropouts.fetch_add(1, std::memory_order_relaxed); }

private:
    Feed feed_;
    std::shared_ptr<Stats> stats_;
};

void raise_exclusive_output() { raise_this_thread(Priority::ProAudio); }

// A device back-end as the player holds it.
template <typename Device>
class Held final : public DeviceOutput {
public:
    explicit Held(std::unique_ptr<Device> device) : device_(std::move(device)) {}

private:
    std::unique_ptr<Device> device_;
};

// The back-end's first report: a device name, its error, or nothing when its
// thread ended without a word.
Result<std::string> first_report(std::future<Result<std::string>>& report) {
    try {
        return report.get();
    } catch (const std::future_error&) {
        return Error{"the sound output could not be opened"};
    }
}

}  // namespace

Result<std::unique_ptr<Player>> Player::start(std::unique_ptr<stream::LayerMix> engine, const double delay,
                                              const std::uint32_t kind, const std::uint32_t host_rate) {
    if (kind == kHostOutput) return for_host(std::move(engine), delay, host_rate);
    auto asked_rate = player::output_rate(kind, host_rate);
    if (!asked_rate) return Error{asked_rate.error()};
    const double rate = *asked_rate;
    Begun b = begin(*engine, delay, kind, rate);
    std::unique_ptr<Player> p = std::move(b.player);

    auto ring = std::make_shared<Ring<float>>(player::ring_capacity(p->asked_delay));
    auto wake = std::make_shared<WakeUp>();
    std::shared_ptr<Ring<float>> tap_ring;
    if (kind == kSharedOutput || kind == kExclusiveOutput) {
        if (auto tap = open_tap(rate)) {
            tap_ring = std::make_shared<Ring<float>>(2 * num::saturate<std::size_t>(4 * rate));
            p->tap_thread_ = std::thread(run_tap, std::move(*tap), tap_ring, p->stop);
        }
    }
    Feed feed(p->stats, ring, p->clock, wake, tap_ring);

    if (kind == kSilentOutput) {
        p->pace_thread_ = std::thread(pace, std::move(feed), p->stop, rate);
        p->output_name = "silent output";
    } else {
        // The back-end reports its device (or its error) once; until then
        // nothing renders.
        std::promise<Result<std::string>> reply;
        auto report = reply.get_future();
        auto source = std::make_unique<FeedSource>(std::move(feed), p->stats);
        if (kind == kSharedOutput) {
            const devices::shared_out::Open open = [rate](devices::shared_out::DataCallback data,
                                                          devices::shared_out::ErrorFlag error) {
                return devices::open_shared(rate, std::move(data), std::move(error));
            };
            p->output_ = std::make_unique<Held<devices::shared_out::SharedOut>>(
                std::make_unique<devices::shared_out::SharedOut>(open, std::move(source), rate, std::move(reply)));
        } else {
            p->output_ = std::make_unique<Held<devices::alsa::Exclusive>>(std::make_unique<devices::alsa::Exclusive>(
                std::move(source), num::saturate<std::uint32_t>(rate), std::move(reply), &raise_exclusive_output));
        }
        Result<std::string> first = first_report(report);
        if (!first) {
            p->stop->store(true);
            return Error{first.error()};
        }
        p->output_name = std::move(*first);
    }

    if (kind == kExclusiveOutput) {
        // The exclusive stream's period is known and small: no raise.
        p->delay = p->asked_delay;
    } else {
        // How large the device's callbacks are decides how far ahead to render.
        const auto give_up = SteadyClock::now() + std::chrono::milliseconds(400);
        while (p->stats->callbacks.load() <= 5 && SteadyClock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const auto effective =
            player::effective_delay(p->asked_delay, p->stats->largest_callback.load(), rate, p->piece_mode);
        p->delay = effective.delay;
        p->raised_by = effective.raised_by;
    }

    auto renderer = std::make_unique<Renderer>(std::move(engine), std::move(b.events), std::move(b.commands), rate,
                                               p->stats, p->keys, Recorder(rate, std::move(b.records)), p->piece_mode);
    p->render_thread_ = std::thread(render_loop, std::move(renderer), ring, p->clock, p->stats, p->stop, wake,
                                    p->delay, p->piece_mode);
    return p;
}

}  // namespace corvalune::live
