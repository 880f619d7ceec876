/*
 * Plays a song on a thread of its own, stamping each event with the player-clock sample at which
 * it must sound. Each event is sent once the clock is within one delay of that stamp. start
 * converts every event time to a sample count once, anchors song time 0 at the clock plus the
 * delay, and gives the thread a State shared with the owner. The owner's seek, stop and position
 * reach the thread only through that State's atomics: seek posts a request served at the thread's
 * next turn, and stop freezes the position before raising the stop flag and resetting the player.
 * When nothing is due, the thread naps 2 ms.
 */
#include "app/live/transport.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "app/live/player.hpp"
#include "app/live/priority.hpp"
#include "engine/util/numeric.hpp"

namespace corvalune::live {

using stream::Kind;

namespace {

// samples runs parallel to events, index for index; the seek's lower_bound relies on it being
// ascending.
struct Song {
    std::vector<stream::Event> events;
    std::vector<std::int64_t> samples;  // each event's round(time × rate)
};

// Saturating addition: on overflow the result sticks at the end that b points toward, so INT64_MAX
// + 1 stays INT64_MAX.
std::int64_t add(std::int64_t a, std::int64_t b) {
    std::int64_t s = 0;
    return __builtin_add_overflow(a, b, &s) ? (b > 0 ? INT64_MAX : INT64_MIN) : s;
}

// Values above INT64_MAX, kNone among them, become INT64_MAX instead of wrapping negative.
std::int64_t as_signed(std::uint64_t v) { return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v); }

void play(std::shared_ptr<Transport::State> state, Song song, Sender<Timed> events, Sender<Cmd> commands,
          std::shared_ptr<Clock> clock, std::shared_ptr<Velocities> velocities, const std::uint64_t delay,
          const std::uint64_t end) {
    raise_this_thread(Priority::Highest);
    const auto nap = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
    const std::int64_t lead = as_signed(delay);
    std::size_t i = 0;
    while (!state->stop.load()) {
        const std::uint64_t b = state->seek.load();
        if (b != Transport::kNone) {
            // The Reset goes out before the 30 ms pause, so it precedes every event the thread
            // sends for the new position.
            commands.send(Cmd{Cmd::Reset{}});
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            // The new position sounds one lead from now, and start = c − b makes song sample b
            // land on c. With clock 1000, lead 960 and b 96000, c is 1960 and start is −94040.
            const std::int64_t c = add(as_signed(clock->position()), lead);
            state->start.store(add(c, -as_signed(b)));
            // floor keeps position from reading below b until the clock catches up with c.
            state->floor.store(b);
            // Events at exactly b are played from the new position; only the events before it feed
            // the pedal chase.
            const auto first = std::lower_bound(song.samples.begin(), song.samples.end(), as_signed(b));
            i = static_cast<std::size_t>(first - song.samples.begin());
            // The pedals in force at the new position.
            std::array<std::array<int, 3>, 16> pedals;
            // −1 marks a pedal that no earlier event set, and such a pedal is not sent. Later
            // events overwrite earlier ones, so each pedal ends with its last value before b.
            for (auto& p : pedals) p = {-1, -1, -1};
            for (std::size_t k = 0; k < i; ++k) {
                const stream::EventKind e = song.events[k].kind;
                if (!e.is_pedal()) continue;
                // Sustain goes to slot 0, sostenuto to slot 1, and any other pedal kind to slot 2,
                // which is sent as soft.
                const int index = e.kind == Kind::Sustain ? 0 : e.kind == Kind::Sostenuto ? 1 : 2;
                pedals[song.events[k].channel % 16][index] = e.value();
            }
            // A negative c is stamped 0.
            const std::uint64_t at = c > 0 ? static_cast<std::uint64_t>(c) : 0;
            for (std::uint8_t ch = 0; ch < 16; ++ch) {
                const auto& p = pedals[ch];
                if (p[0] >= 0) events.send({at, ch, stream::EventKind::sustain(static_cast<std::uint8_t>(p[0]))});
                if (p[1] >= 0) events.send({at, ch, stream::EventKind::sostenuto(static_cast<std::uint8_t>(p[1]))});
                if (p[2] >= 0) events.send({at, ch, stream::EventKind::soft(static_cast<std::uint8_t>(p[2]))});
            }
            // A seek made after the song finished makes it unfinished again.
            state->finished.store(false);
            std::uint64_t expected = b;
            // Clears the request only if it still equals b; a seek posted during the 30 ms pause
            // stays pending and is served on the next turn.
            state->seek.compare_exchange_strong(expected, Transport::kNone);
        }
        const std::int64_t e = as_signed(clock->position());
        const std::int64_t s = state->start.load();
        if (i >= song.events.size()) {
            // With every event sent, finished waits for the clock to reach the end sample. An
            // empty song has end 0, so it finishes at its start.
            if (e >= add(s, as_signed(end))) state->finished.store(true);
            nap();
            continue;
        }
        const std::int64_t t = add(s, song.samples[i]);
        // An event is due once clock + lead ≥ its stamp: a stamp of 58960 with lead 960 goes out
        // at frame 58000, not at 57999.
        if (add(e, lead) < t) {
            nap();
            continue;
        }
        const stream::Event& ev = song.events[i];
        stream::EventKind kind = ev.kind;
        if (velocities->on.load(std::memory_order_relaxed)) kind = velocities->apply(kind);
        // Stamps below 1, which a seek's negative start can produce, go out as 0. A failed send,
        // once the receiver is gone, ends the thread.
        if (!events.send({t < 1 ? 0 : static_cast<std::uint64_t>(t), ev.channel, kind})) break;
        ++i;
    }
    // Reached both after stop and after a failed send.
    state->finished.store(true);
}

}  // namespace

std::unique_ptr<Transport> Transport::start(const Player& player, midi::Performance song) {
    return start(player.events, player.commands, player.clock, player.velocities, player.delay, std::move(song));
}

std::unique_ptr<Transport> Transport::start(Sender<Timed> events, Sender<Cmd> commands, std::shared_ptr<Clock> clock,
                                            std::shared_ptr<Velocities> velocities, const std::uint64_t delay,
                                            midi::Performance song) {
    // Built with new because the constructor is private.
    std::unique_ptr<Transport> t(new Transport);
    const double rate = clock->rate;
    t->clock_ = clock;
    t->commands_ = commands;
    // The last event's time is taken as the length, so the events are expected in time order.
    t->length_ = song.events.empty() ? 0.0 : song.events.back().time;
    // Song time 0 sounds one delay after the clock's current position.
    t->state_->start.store(add(as_signed(clock->position()), as_signed(delay)));
    Song s;
    s.samples.reserve(song.events.size());
    for (const auto& e : song.events) s.samples.push_back(num::round_saturate<std::int64_t>(e.time * rate));
    s.events = std::move(song.events);
    const std::uint64_t end = num::saturate<std::uint64_t>(t->length_ * rate);
    // The thread starts only after the start sample and the sample table are in place.
    t->thread_ = std::thread(play, t->state_, std::move(s), std::move(events), std::move(commands), std::move(clock),
                             std::move(velocities), delay, end);
    return t;
}

// Stops and joins the thread without sending a Reset; only stop silences the player.
Transport::~Transport() {
    state_->stop.store(true);
    if (thread_.joinable()) thread_.join();
}

// A frozen stop position comes first, then a pending seek's target. Otherwise the position comes
// from the clock, never below the last seek's floor, and is clamped to 0..length.
double Transport::position() const {
    const double rate = clock_->rate;
    const std::uint64_t stopped = state_->stopped_at.load();
    if (stopped != kNone) return static_cast<double>(stopped) / rate;
    const std::uint64_t seek = state_->seek.load();
    if (seek != kNone) return static_cast<double>(seek) / rate;
    const std::int64_t since = add(as_signed(clock_->position()), -state_->start.load());
    const double p = num::max(static_cast<double>(since), static_cast<double>(state_->floor.load())) / rate;
    return num::clamp(p, 0.0, length_);
}

void Transport::seek(const double seconds) {
    // Capped at kNone − 1 so a request is never mistaken for none. A newer seek made before the
    // thread serves the previous one replaces it.
    state_->seek.store(std::min(num::round_saturate<std::uint64_t>(seconds * clock_->rate), kNone - 1));
}

void Transport::stop() {
    std::uint64_t none = kNone;
    // position is read before stopped_at is set, so it takes the live clock path. The exchange
    // keeps the first stop's value when stop is called again, though a Reset is sent each time.
    const double at = position() * clock_->rate;
    state_->stopped_at.compare_exchange_strong(none, num::round_saturate<std::uint64_t>(at));
    state_->stop.store(true);
    commands_.send(Cmd{Cmd::Reset{}});
}

}  // namespace corvalune::live
