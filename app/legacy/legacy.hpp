#pragma once
// The older whole-song renderer behind --legacy: instead of the streaming
// engine's blocks it renders a whole performance at once into f64 buffers the
// length of the song. It lists the notes and every key's damper history,
// sounds each note as its own voice in parallel batches on the process's
// work-stealing pool, pans and mixes them, adds the body and soundboard by
// whole-signal convolution, the sympathetic strings, the equaliser and the
// room, and finishes the mix like any render.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "app/legacy/legacy_voice.hpp"
#include "engine/model/model.hpp"
#include "engine/model/note.hpp"
#include "engine/params/params.hpp"
#include "engine/stream/event.hpp"
#include "engine/stream/midi.hpp"
#include "engine/stream/render.hpp"
#include "engine/util/result.hpp"

namespace corvalune::render {

// The settings of one render.
struct RenderSpec {
    double max_tail = 0.0;  // seconds rendered after the last event, at least 0
    std::uint64_t seed = 0;
    std::uint32_t rate = 48000;
    QualityLevel quality = QualityLevel::Regular;
};

// One note of the note list.
struct Note {
    double time = 0.0;  // of the note-on, seconds
    std::uint8_t key = 0;  // MIDI 21..108
    std::uint8_t velocity = 0;
    bool soft = false;  // the soft pedal at the note-on
    bool operator==(const Note&) const = default;
};

// A pedal or damper change: (time in seconds, down).
using Change = std::pair<double, bool>;

// What the event pass gathers from a performance.
struct History {
    std::vector<Note> notes;       // in note-on order
    std::vector<Change> sustain;   // every change of the sustain pedal
    // Per key index (key - 21): every change of the key's damper, which rests
    // on the strings unless the key is held, the sustain pedal is down or the
    // sostenuto pedal holds it. All dampers start down.
    std::array<std::vector<Change>, kKeyCount> dampers;
};

// The note list and the damper and sustain histories. A note-on outside keys
// 21..108 stops the program (the MIDI reader never gives one).
History event_pass(std::span<const stream::Event> events);

// A note's damper segments over its window [0, window) from its key's
// history: undamped from the note-on, then every later change of state before
// the window's end.
std::vector<DamperSegment> damper_segments(std::span<const Change> history, double note_time, double window);

// Equal-power gains (left, right) of a pan from -0.5 (all left) through 0
// (unity on both sides) to 0.5 (all right).
std::pair<double, double> pan_gains(double pan);

// The most frames the whole-song buffers of a render may span on this machine.
std::uint64_t frame_limit();

// The performance rendered whole with one parameter set. Fails, before
// allocating, only when the song and its tail span more frames than this
// machine's memory can hold.
Result<Rendered> render(const midi::Performance& performance, const Params& params, const RenderSpec& spec);

}  // namespace corvalune::render
