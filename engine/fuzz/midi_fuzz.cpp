// libFuzzer target for the MIDI reader, built with the other fuzz targets in
// a clang configuration (see engine/fuzz/CMakeLists.txt); from the project
// folder:
//
//   mkdir -p build/fuzz/corpus
//   build/fuzz/engine/fuzz/midi_fuzz -dict=engine/fuzz/midi.dict -max_total_time=600 \
//       build/fuzz/corpus tests/fixtures/midi/edge tests/fixtures/midi/music
//
// Besides crashes, leaks and undefined behaviour it checks what every caller
// relies on: a failure names itself, a result is in time order, every event
// is one the reader may produce, and the file listing agrees.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "engine/stream/midi.hpp"

using namespace corvalune;

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

void run(std::span<const std::uint8_t> bytes, std::optional<std::uint8_t> channel) {
    const Result<midi::Performance> r = midi::parse(bytes, channel);
    if (!r.ok()) {
        check(std::string_view(r.error()).starts_with("invalid MIDI file: "));
        check(r.error().size() > 19);
        return;
    }
    double previous = 0.0;
    for (const stream::Event& e : r->events) {
        check(e.time >= previous);  // also false for NaN
        previous = e.time;
        check(e.channel < 16);
        if (channel) check(e.channel == *channel);
        const stream::EventKind k = e.kind;
        switch (k.kind) {
            case stream::Kind::NoteOn:
                check(k.velocity >= 1 && k.velocity <= 127);
                [[fallthrough]];
            case stream::Kind::NoteOff:
                check(k.key >= 21 && k.key <= 108);
                break;
            case stream::Kind::Sustain:
            case stream::Kind::Sostenuto:
            case stream::Kind::Soft:
                check(k.key <= 127);
                break;
            case stream::Kind::Level:
                check(false);
                break;
        }
    }
}

}  // namespace

// The listing beneath the performance reads exactly the same files, and its
// ticks never fall within a track.
void listing(std::span<const std::uint8_t> bytes) {
    const Result<midi::Listing> l = midi::read_events(bytes);
    check(l.ok() == midi::parse(bytes).ok());
    if (!l.ok()) return;
    for (std::size_t i = 1; i < l->events.size(); ++i) {
        const midi::FileEvent& a = l->events[i - 1];
        const midi::FileEvent& b = l->events[i];
        check(b.track > a.track || (b.track == a.track && b.tick >= a.tick));
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    run(bytes, std::nullopt);
    listing(bytes);
    // The channel filter on a channel the input picks for itself.
    if (size > 0) run(bytes, static_cast<std::uint8_t>(data[size - 1] & 0x0F));
    return 0;
}
