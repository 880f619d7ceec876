/*
 * Maps one decoded message to the Ask its address calls for, or to std::monostate when the address
 * is unknown or its arguments fall short. The leading numeric arguments are read once by numbers:
 * ints as they are, finite floats rounded. They are then clamped field by field into MIDI bytes,
 * 0-based channels or preset slots. Asks that carry text check their strings and keep the sender
 * or the raw arguments for the window. answer_preset replies to each preset question with the
 * single built-in piano.
 */
#include "app/osc/asks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvalune::osc {

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// Half away from zero, saturating at the ends of the signed 64-bit range.
std::int64_t rounded(float f) {
    const double r = std::round(static_cast<double>(f));
    // 9223372036854775808 is 2^63, one past INT64_MAX; anything at or above it saturates, while
    // −2^63 itself is below neither bound and still converts.
    if (r >= 9223372036854775808.0) return kI64Max;
    if (r < -9223372036854775808.0) return kI64Min;
    return static_cast<std::int64_t>(r);
}

bool finite_float(const Arg& a) { return a.if_float() && std::isfinite(*a.if_float()); }

// The leading run of numeric arguments (at most the three any address reads).
// It ends at the first text, other argument or non-finite float.
struct Numbers {
    std::size_t count = 0;
    std::int64_t value[3] = {};
};

Numbers numbers(std::span<const Arg> args) {
    Numbers n;
    for (const Arg& a : args) {
        // At most three values are kept; later numeric arguments are ignored.
        if (n.count == 3) break;
        if (const std::int32_t* i = a.if_int()) {
            n.value[n.count++] = *i;
        } else if (finite_float(a)) {
            n.value[n.count++] = rounded(*a.if_float());
        } else {
            // A text stops the run even when numbers follow it, so ("x", 5) gives count 0; that is
            // why /cv/preset reads its numbers from after the name.
            break;
        }
    }
    return n;
}

// Out-of-range values clamp rather than wrap: 200 becomes 127 and −3 becomes 0.
std::uint8_t byte7(std::int64_t v) { return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 0, 127)); }
// Channels are 1..16 on the wire and 0-based inside.
std::uint8_t channel(std::int64_t v) { return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 1, 16) - 1); }
// Slots clamp to 0..16, so 40 becomes 16.
std::uint8_t slot(std::int64_t v) { return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 0, 16)); }

bool is_string(std::span<const Arg> args, std::size_t i) { return args.size() > i && args[i].if_string(); }

// The caller has already checked that the first two arguments are texts. number stays 0 unless the
// third argument is an int, or a finite float rounded and clamped to the int32 range.
Ask render_ask(std::span<const Arg> args, const Peer& from) {
    RenderAsk r;
    r.midi_path = *args[0].if_string();
    r.output_path = *args[1].if_string();
    if (args.size() > 2) {
        if (const std::int32_t* i = args[2].if_int()) {
            r.number = *i;
        } else if (finite_float(args[2])) {
            r.number = static_cast<std::int32_t>(
                std::clamp<std::int64_t>(rounded(*args[2].if_float()), std::numeric_limits<std::int32_t>::min(),
                                         std::numeric_limits<std::int32_t>::max()));
        }
    }
    if (args.size() > 3) {
        std::optional<double> rate;
        if (const std::int32_t* i = args[3].if_int()) rate = *i;
        if (finite_float(args[3])) rate = *args[3].if_float();
        // A rate outside 8000..192000, or of another type, leaves rate empty instead of being
        // clamped.
        if (rate && *rate >= 8000 && *rate <= 192000) r.rate = rate;
    }
    r.from = from;
    return r;
}

}  // namespace

Ask read_ask(const Message& message, const Peer& from) {
    const std::string& a = message.address;
    const std::span<const Arg> args = message.args;
    // Read once, from the very first argument, for every address that takes numbers.
    const Numbers n = numbers(args);

    if (a == "/cv/note_on") {
        if (n.count < 2) return {};
        // When no third number is given, the channel defaults to 1 on the wire, which is 0 inside.
        return MidiAsk{0x90, byte7(n.value[0]), byte7(n.value[1]), channel(n.count > 2 ? n.value[2] : 1)};
    }
    if (a == "/cv/note_off") {
        if (n.count < 1) return {};
        // Note off always carries velocity 0.
        return MidiAsk{0x80, byte7(n.value[0]), 0, channel(n.count > 1 ? n.value[1] : 1)};
    }
    if (a == "/cv/cc") {
        if (n.count < 2) return {};
        return MidiAsk{0xB0, byte7(n.value[0]), byte7(n.value[1]), channel(n.count > 2 ? n.value[2] : 1)};
    }
    if (a == "/cv/all_notes_off") return AllNotesOffAsk{};
    if (a == "/cv/level") {
        // The level is taken as sent, not rounded like the numbers.
        if (n.count < 2) return {};
        // n.count ≥ 2 guarantees that args[0] is an int or a finite float, so it can be read
        // directly. The channel, the second number, has no default.
        const double db = args[0].if_int() ? static_cast<double>(*args[0].if_int()) : *args[0].if_float();
        return LevelAsk{channel(n.value[1]), static_cast<float>(std::clamp(db, -60.0, 12.0))};
    }
    if (a == "/cv/ping") return PingAsk{};
    if (a == "/cv/preset") {
        if (!is_string(args, 0)) return {};
        const Numbers s = numbers(args.subspan(1));
        // The slot comes from the first number after the name and defaults to 0.
        return PresetAsk{*args[0].if_string(), slot(s.count > 0 ? s.value[0] : 0), from};
    }
    if (a == "/cv/presets") return PresetAsk{std::nullopt, slot(n.count > 0 ? n.value[0] : 0), from};
    if (a == "/cv/make_video") {
        if (!is_string(args, 0)) return {};
        // The whole argument list is passed on unread.
        return VideoAsk{message.args, from, false};
    }
    if (a == "/cv/cancel_video") return VideoAsk{{}, from, true};
    if (a == "/cv/render") {
        if (!is_string(args, 0) || !is_string(args, 1)) return {};
        return render_ask(args, from);
    }
    if (a == "/cv/picture_color") {
        if (!is_string(args, 0)) return {};
        return PictureAsk{message.args, from};
    }
    // Any other address gives std::monostate.
    return {};
}

void answer_preset(const PresetAsk& ask) {
    constexpr const char* kBuiltin = "builtin:default";
    constexpr const char* kPiano = "Brivelle";
    // Without a name, the list is sent. The built-in name is confirmed with the asker's slot. Any
    // other name gets an error that repeats it.
    if (!ask.name) {
        // The list: after the list's own name and index come the one built-in
        // preset's identifier, name and family word.
        const Arg list[] = {kBuiltin, std::int32_t{0}, kBuiltin, kPiano, kPiano};
        ask.answer("/cv/presets_list", list);
    } else if (*ask.name == kBuiltin) {
        const Arg set[] = {kBuiltin, kPiano, std::int32_t{ask.slot}};
        ask.answer("/cv/preset_set", set);
    } else {
        const Arg error[] = {*ask.name, "The Player has one piano, Brivelle."};
        ask.answer("/cv/preset_error", error);
    }
}

}  // namespace corvalune::osc
