/*
 * Adapts a live player to the link's Target. The receive thread stamps against the player's clock
 * and delay, and turns each MIDI message or level into a timed event on the player's event sender.
 * A reset goes to its command sender instead.
 */
#include "app/osc/player/player_link.hpp"

#include <array>

#include "app/devices/midi_input.hpp"

namespace corvalune::osc {

namespace {

class PlayerTarget final : public Target {
public:
    // Keeps its own senders and delay and shares the clock and velocity table, with no reference
    // to the player object itself.
    explicit PlayerTarget(const live::Player& p)
        : events_(p.events), commands_(p.commands), delay_(p.delay), clock_(p.clock), velocities_(p.velocities) {}

    std::uint64_t now() const override { return clock_->position(); }
    double rate() const override { return clock_->rate; }
    std::uint64_t delay() const override { return delay_; }

    std::uint8_t velocity(std::uint8_t raw) override {
        // With the table off, the raw velocity passes unchanged. Otherwise a note-on carrying it
        // goes through the table, and only the mapped velocity is kept.
        if (!velocities_->on.load(std::memory_order_relaxed)) return raw;
        return velocities_->apply(stream::EventKind::note_on(0, raw)).velocity;
    }

    void midi(std::uint64_t time, std::uint8_t channel, std::uint8_t status, std::uint8_t data1,
              std::uint8_t data2) override {
        const std::array<std::uint8_t, 3> message = {status, data1, data2};
        // The parser may yield any number of events, including none, and each goes out with the
        // same time and channel.
        for (const stream::EventKind& event : devices::midi::parse_midi(message)) {
            events_.send(live::Timed{time, channel, event});
        }
    }

    void level(std::uint64_t time, std::uint8_t channel, float db) override {
        events_.send(live::Timed{time, channel, stream::EventKind::level_db(db)});
    }

    void reset() override { commands_.send(live::Cmd{live::Cmd::Reset{}}); }

private:
    live::Sender<live::Timed> events_;
    live::Sender<live::Cmd> commands_;
    std::uint64_t delay_;
    std::shared_ptr<live::Clock> clock_;
    std::shared_ptr<live::Velocities> velocities_;
};

}  // namespace

std::unique_ptr<Target> player_target(const live::Player& player) { return std::make_unique<PlayerTarget>(player); }

Result<OscIn> listen(std::uint16_t port, const live::Player& player, std::string name) {
    return listen(port, player_target(player), std::move(name));
}

}  // namespace corvalune::osc
