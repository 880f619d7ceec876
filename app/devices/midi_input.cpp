/*
 * Turns raw MIDI messages into timed events for the render side and finds an input port by name.
 * Each message arrives on the library's thread and goes through midi_message. A note-on's velocity
 * is remapped, and the message is copied to the thru port under the record's mutex. It is then
 * stamped with the clock position plus the delay, and parsed into events that are sent one by one.
 * connect_midi_input opens the first port whose lower-cased name contains the wanted text, with a
 * callback that shares ownership of the target and the thru record.
 */
#include "app/devices/midi_input.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace corvalune::devices::midi {

using stream::EventKind;

namespace {

constexpr std::uint8_t lowest_key = 21;
constexpr std::uint8_t highest_key = 108;

bool on_keyboard(std::uint8_t key) { return key >= lowest_key && key <= highest_key; }

std::string lower(std::string_view text) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

}  // namespace

MidiEvents parse_midi(std::span<const std::uint8_t> message) {
    MidiEvents events;
    if (message.empty()) return events;
    // Missing data bytes read as 0, so a short message still parses; a one-byte note message gets
    // key 0, which is off the keyboard and dropped.
    const std::uint8_t key = message.size() > 1 ? message[1] : 0;
    const std::uint8_t value = message.size() > 2 ? message[2] : 0;
    switch (message[0] >> 4) {
    case 0x8:
        if (on_keyboard(key)) events.push(EventKind::note_off(key));
        break;
    case 0x9:
        if (on_keyboard(key)) events.push(value != 0 ? EventKind::note_on(key, value) : EventKind::note_off(key));
        break;
    case 0xB:
        switch (key) {
        case 64:
            events.push(EventKind::sustain(value));
            break;
        case 66:
            events.push(EventKind::sostenuto(value));
            break;
        case 67:
            events.push(EventKind::soft(value));
            break;
        case 120:
        case 123:
            // Keys 21 to 108 give 88 note-offs, plus three pedal releases, 91 events in all, which
            // exactly fills MidiEvents::most.
            for (std::uint8_t k = lowest_key; k <= highest_key; ++k) events.push(EventKind::note_off(k));
            events.push(EventKind::sustain(0));
            events.push(EventKind::sostenuto(0));
            events.push(EventKind::soft(0));
            break;
        default:
            break;
        }
        break;
    default:
        break;
    }
    return events;
}

void midi_message(MidiTarget& target, ThruRecord& thru, std::span<const std::uint8_t> received) {
    std::array<std::uint8_t, 3> mapped{};
    std::span<const std::uint8_t> message = received;
    // Only a full three-byte note-on with nonzero velocity is remapped; the thru copy and the
    // parsed events both carry the mapped velocity.
    if (received.size() == 3 && (received[0] >> 4) == 0x9 && received[2] != 0) {
        mapped = {received[0], received[1], target.map_note_on(received[2])};
        message = mapped;
    }
    {
        const std::lock_guard hold(thru.lock);
        if (thru.thru.port && thru.thru.on) thru.thru.port->send(message);
    }
    const std::uint64_t position = target.position();
    const std::uint64_t delay = target.delay();
    // Saturates instead of wrapping, so an overflowing sum becomes the latest possible time rather
    // than an early one.
    const std::uint64_t time = position > UINT64_MAX - delay ? UINT64_MAX : position + delay;
    const std::uint8_t channel = message.empty() ? 0 : message[0] & 0x0F;
    for (const EventKind& event : parse_midi(message)) target.send(time, channel, event);
}

std::optional<std::size_t> choose_port(const std::vector<std::string>& names, std::string_view wanted) {
    // The needle is lowered once. An empty `wanted` matches the first port, since find of an empty
    // string returns 0.
    const std::string needle = lower(wanted);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (lower(names[i]).find(needle) != std::string::npos) return i;
    }
    return std::nullopt;
}

std::vector<std::string> midi_ports(MidiSystem& system) { return system.ports(); }

Result<MidiInput> connect_midi_input(std::shared_ptr<MidiTarget> target, std::string_view wanted,
                                     std::shared_ptr<ThruRecord> thru, MidiSystem& system) {
    const std::vector<std::string> names = system.ports();
    const std::optional<std::size_t> chosen = choose_port(names, wanted);
    if (!chosen) return Error{"no MIDI input matching '" + std::string(wanted) + "'"};
    const std::string& name = names[*chosen];
    Result<std::unique_ptr<MidiConnection>> connection =
        system.open(name, [target = std::move(target), thru = std::move(thru)](std::span<const std::uint8_t> message) {
            midi_message(*target, *thru, message);
        });
    if (!connection) return Error{"cannot open MIDI input '" + name + "': " + connection.error()};
    return MidiInput{std::move(*connection), name};
}

}  // namespace corvalune::devices::midi
