/*
 * Turns one process call's host input into player events. read_host_events reads the note list
 * first and then the parameter queues, clamps every sample offset into the block, and hands each
 * event to the Schedule in reading order. Notes off the piano's keys are dropped. Pedal parameters
 * become pedal events and also update the shared pedal values. Each point of the two off
 * parameters expands into a full release.
 */
#include "plugin/lib/events.hpp"

#include "engine/util/numeric.hpp"
#include "plugin/lib/params.hpp"

namespace corvalune::plugin {

using namespace vst3;
using stream::EventKind;

namespace {

// 21..108 inclusive is 88 keys, a full piano keyboard.
constexpr int kLowestKey = 21;
constexpr int kHighestKey = 108;

bool on_keyboard(int16 pitch) { return pitch >= kLowestKey && pitch <= kHighestKey; }

// A host channel outside 0..15 goes to the nearest end: -1 gives 0 and 20 gives 15.
std::uint8_t channel_of(int16 channel) { return static_cast<std::uint8_t>(std::clamp<int16>(channel, 0, 15)); }

// 0..1 as 0..127, halves away from zero; NaN gives 0.
std::uint8_t to_midi(double value) {
    // Velocity 0.5 gives 63.5, which rounds to 64; 1.2 gives 152.4 and clamps to 127.
    return static_cast<std::uint8_t>(std::clamp(num::round_saturate<int>(value * 127.0), 0, 127));
}

void read_notes(IEventList& events, int32 last, Schedule& to) {
    const int32 count = events.getEventCount();
    for (int32 i = 0; i < count; ++i) {
        Event e{};
        // An event the list fails to hand over is passed by, and the loop goes on.
        if (events.getEvent(i, e) != kResultOk) continue;
        const int32 offset = std::clamp(e.sampleOffset, 0, last);
        if (e.type == Event::kNoteOnEvent && on_keyboard(e.noteOn.pitch)) {
            const auto key = static_cast<std::uint8_t>(e.noteOn.pitch);
            const std::uint8_t velocity = to_midi(e.noteOn.velocity);
            // A velocity that rounds to 0 (below about 0.0039) is sent as a note-off, so no silent
            // note is started.
            to.at(offset, channel_of(e.noteOn.channel),
                  velocity == 0 ? EventKind::note_off(key) : EventKind::note_on(key, velocity));
        } else if (e.type == Event::kNoteOffEvent && on_keyboard(e.noteOff.pitch)) {
            to.at(offset, channel_of(e.noteOff.channel), EventKind::note_off(static_cast<std::uint8_t>(e.noteOff.pitch)));
        }
    }
}

// Every key on every channel let go, then the three pedals lifted.
void all_off(int32 offset, Schedule& to) {
    for (std::uint8_t channel = 0; channel < 16; ++channel) {
        for (int key = kLowestKey; key <= kHighestKey; ++key) {
            to.at(offset, channel, EventKind::note_off(static_cast<std::uint8_t>(key)));
        }
    }
    // The pedal lifts go on channel 0 only, with value 0.
    for (const Pedal& pedal : PEDALS) to.at(offset, 0, pedal.event(0));
}

void read_changes(IParameterChanges& changes, int32 last, PedalValues& pedals, Schedule& to) {
    const int32 queues = changes.getParameterCount();
    for (int32 q = 0; q < queues; ++q) {
        IParamValueQueue* queue = changes.getParameterData(q);
        if (queue == nullptr) continue;
        const ParamID id = queue->getParameterId();
        // Parameter 5 and any higher id are skipped, since they carry no sound.
        if (id > kAllNotesOff) continue;
        const int32 points = queue->getPointCount();
        for (int32 p = 0; p < points; ++p) {
            int32 offset = 0;
            ParamValue value = 0.0;
            if (queue->getPoint(p, offset, value) != kResultOk) continue;
            offset = std::clamp(offset, 0, last);
            // Ids 0..2 are pedals; 3 and 4 both reach all_off, so the two off messages act the
            // same here.
            if (id < PEDALS.size()) {
                pedals[id].store(value, std::memory_order_relaxed);
                to.at(offset, 0, PEDALS[id].event(to_midi(num::clamp(value, 0.0, 1.0))));
            } else {
                all_off(offset, to);
            }
        }
    }
}

}  // namespace

void read_host_events(const ProcessData& data, int32 n, PedalValues& pedals, Schedule& to) {
    // With n = 256 offsets clamp to 0..255; an empty block puts everything at offset 0.
    const int32 last = n > 0 ? n - 1 : 0;
    if (data.inputEvents != nullptr) read_notes(*data.inputEvents, last, to);
    if (data.inputParameterChanges != nullptr) read_changes(*data.inputParameterChanges, last, pedals, to);
}

}  // namespace corvalune::plugin
