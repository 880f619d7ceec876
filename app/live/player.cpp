/*
 * Holds the delay arithmetic a player starts with, and the part of the start that device and host
 * players share. begin builds the clock, statistics, key display, velocity map and channels, and
 * for_host wraps the render core for a host's audio thread. The destructor stops the threads in a
 * fixed order.
 */
#include "app/live/player.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "app/live/in_blocks.hpp"
#include "app/live/priority.hpp"
#include "app/live/renderer.hpp"
#include "engine/stream/layer_pool.hpp"
#include "engine/stream/threads.hpp"
#include "engine/util/numeric.hpp"

namespace corvalune::live {

namespace player {

void raise_sound_thread() { raise_this_thread(Priority::Highest); }

double minimum_delay(const std::uint32_t kind, const bool piece_mode) {
    // Outside piece mode every kind gets 45 ms. In piece mode the host gets none, exclusive 15 ms
    // and the other kinds 20 ms.
    if (!piece_mode) return 0.045;
    if (kind == kHostOutput) return 0.0;
    if (kind == kExclusiveOutput) return 0.015;
    return 0.02;
}

std::uint64_t asked_delay(const double delay, const double minimum, const double rate) {
    // For example, 0.01 s against a 0.02 s minimum at 48000 Hz gives 960 frames.
    return num::saturate<std::uint64_t>(num::max(delay, minimum) * rate);
}

std::size_t ring_capacity(const std::uint64_t asked) {
    // The cap keeps the doubling plus the 24576-sample margin from overflowing size_t.
    const std::uint64_t limit = (std::numeric_limits<std::size_t>::max() - 24576) / 2;
    return static_cast<std::size_t>(std::min(asked, limit) * 2 + 24576);
}

std::uint64_t host_delay(const double delay, const double rate) {
    return num::round_saturate<std::uint64_t>(num::max(delay, 0.0) * rate);
}

Effective effective_delay(const std::uint64_t asked, const std::uint64_t largest_callback, const double rate,
                          const bool piece_mode) {
    // This is ten milliseconds in frames. Callbacks up to that size leave the asked delay
    // unchanged.
    const std::uint64_t ten = num::round_saturate<std::uint64_t>(0.01 * rate);
    if (largest_callback <= ten) return {asked, std::nullopt};
    const std::uint64_t floor = num::saturate<std::uint64_t>((piece_mode ? 0.02 : 0.045) * rate);
    // Worked at 48000 Hz outside piece mode: ten is 480 and floor is 2160, so a 1024-frame
    // callback wants 1024 + 1680 = 2704. That exceeds the asked 2160, so it is returned with
    // raised_by 1024.
    const std::uint64_t wanted = largest_callback + (floor > ten ? floor - ten : 0);
    // The raise is capped at 8192 frames over the asked delay, and the ceiling saturates at the
    // top of the range.
    const std::uint64_t ceiling = asked > ~std::uint64_t{8192} ? ~std::uint64_t{0} : asked + 8192;
    const std::uint64_t effective = std::clamp(wanted, asked, ceiling);
    if (effective > asked) return {effective, largest_callback};
    return {effective, std::nullopt};
}

}  // namespace player

Player::Begun Player::begin(stream::LayerMix& engine, const double delay, const std::uint32_t kind,
                            const double rate) {
    stream::on_sound_thread_start(&player::raise_sound_thread);
    Begun b;
    b.player.reset(new Player);
    Player& p = *b.player;
    // Piece mode needs a delay under 60 ms and an engine whose pieces() is true.
    p.piece_mode = delay < 0.06 && engine.pieces();
    // What the render side would otherwise start on the audio thread: the
    // layer pool when two layers first sound together. (An engine's prefetch
    // workers start with the engine.)
    if (kind == kHostOutput || p.piece_mode) (void)stream::layers::layer_pool();
    const double minimum = player::minimum_delay(kind, p.piece_mode);
    p.asked_delay = player::asked_delay(delay, minimum, rate);
    p.clock = std::make_shared<Clock>(rate, kind == kHostOutput);
    p.stats = std::make_shared<Stats>();
    p.keys = std::make_shared<Keys>();
    p.velocities = std::make_shared<Velocities>();

    // The senders stay on the player; the receivers and the record sender go to the render side
    // through Begun.
    auto [event_tx, event_rx] = bounded_channel<Timed>(kWaitingEvents);
    auto [command_tx, command_rx] = bounded_channel<Cmd>(kWaitingCommands);
    auto [record_tx, record_rx] = channel<Rec>();
    p.events = event_tx;
    p.commands = command_tx;
    p.records = std::move(record_rx);
    b.events = std::move(event_rx);
    b.commands = std::move(command_rx);
    b.records = std::move(record_tx);
    return b;
}

std::unique_ptr<Player> Player::for_host(std::unique_ptr<stream::LayerMix> engine, const double delay,
                                         const std::uint32_t host_rate) {
    const double rate = static_cast<double>(host_rate);
    Begun b = begin(*engine, delay, kHostOutput, rate);
    Player& p = *b.player;
    std::unique_ptr<stream::Engine> e = std::move(engine);
    // An engine without pieces is wrapped in InBlocks before the renderer gets it.
    if (!e->pieces()) e = std::make_unique<InBlocks>(std::move(e));
    // Unlike asked_delay, this has no minimum and is rounded rather than truncated.
    p.delay = player::host_delay(delay, rate);
    auto renderer = std::make_unique<Renderer>(std::move(e), std::move(b.events), std::move(b.commands), rate,
                                               p.stats, p.keys, Recorder(rate, std::move(b.records)), true);
    p.host = std::make_unique<HostRender>(std::move(renderer), p.clock, p.velocities, p.delay);
    p.output_name = "the host";
    return std::move(b.player);
}

Player::~Player() {
    // Setting the flag first lets every thread end at its next turn. The render thread is joined
    // before the output is dropped, so no more samples are produced while the output's threads
    // stop.
    stop->store(true, std::memory_order_release);
    if (render_thread_.joinable()) render_thread_.join();
    output_.reset();
    if (pace_thread_.joinable()) pace_thread_.join();
    // Last: the tap drains what the device reader left in its ring.
    if (tap_thread_.joinable()) tap_thread_.join();
}

void Player::close_outputs() {
    output_.reset();
}

std::unique_ptr<HostRender> Player::take_host() {
    // Under the lock the host side can be taken only once; any later call gets null.
    const std::lock_guard lock(host_lock);
    return std::move(host);
}

}  // namespace corvalune::live
