#include "app/live/midi_thru.hpp"

namespace corvalune::live::player {

namespace {

// What the input keeps of the player: its own sender on the events channel
// and the shared clock and velocity map, never the player itself.
class Target final : public devices::midi::MidiTarget {
public:
    explicit Target(const Player& player)
        : events_(player.events), velocities_(player.velocities), clock_(player.clock), delay_(player.delay) {}

    std::uint8_t map_note_on(std::uint8_t raw) override {
        return velocities_->apply(stream::EventKind::note_on(0, raw)).velocity;
    }
    std::uint64_t position() const override { return clock_->position(); }
    std::uint64_t delay() const override { return delay_; }
    void send(std::uint64_t time, std::uint8_t channel, stream::EventKind event) override {
        events_.send(Timed{time, channel, event});
    }

private:
    Sender<Timed> events_;
    std::shared_ptr<Velocities> velocities_;
    std::shared_ptr<Clock> clock_;
    std::uint64_t delay_;
};

}  // namespace

Result<devices::midi::MidiInput> connect_midi_thru(Player& player, std::string_view wanted,
                                                       std::shared_ptr<devices::midi::ThruRecord> thru,
                                                       devices::midi::MidiSystem& system) {
    return devices::midi::connect_midi_input(std::make_shared<Target>(player), wanted, std::move(thru), system);
}

}  // namespace corvalune::live::player
