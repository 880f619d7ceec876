#pragma once
// The modelled piano behind the Engine interface: the instrument, its voices
// and strings bank (the kernel), the body convolvers fed by the soundboard
// lane, the microphones or the dry mix, the equaliser, the room and the
// output gain. Everything a block needs is allocated when the engine is built;
// rendering allocates nothing but the notes that start.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/dsp/body_response.hpp"
#include "engine/dsp/conv.hpp"
#include "engine/dsp/eq.hpp"
#include "engine/dsp/mics.hpp"
#include "engine/dsp/room.hpp"
#include "engine/model/model.hpp"
#include "engine/model/note.hpp"
#include "engine/model/sympathetic.hpp"
#include "engine/params/params.hpp"
#include "engine/stream/ahead.hpp"
#include "engine/stream/engine.hpp"
#include "engine/stream/kernel.hpp"
#include "engine/stream/level_law.hpp"
#include "engine/util/thread_clock.hpp"

namespace corvalune::stream {

// "Draft", "Regular" or "Final".
std::string_view quality_name(QualityLevel q);

class SynthEngine final : public Engine, private Stages {
public:
    SynthEngine(Params params, double rate, QualityLevel quality, std::uint64_t seed);
    ~SynthEngine() override;

    void event(std::size_t offset, EventKind kind) override;
    void process(std::span<float> left, std::span<float> right) override;
    bool pieces() override { return true; }
    void process_piece(std::span<float> left, std::span<float> right) override;
    bool idle() const override;
    std::size_t active_voices() const override { return kernel_.voices.size(); }
    // Announces a coming note-on to the four prefetch workers, which start
    // with the engine and end with it.
    void prefetch(std::uint8_t key, std::uint8_t velocity) override;
    void forget_announced() override;
    std::size_t notes_ahead() const override;
    Parts take_parts() override;
    Parts last_piece() const override { return last_parts_; }
    std::optional<RoomHandOver> take_room() override;
    void real_time(bool on) override { real_time_ = on; }
    std::uint64_t dropped_notes() const override { return dropped_notes_; }
    std::uint64_t started_notes() const override { return started_notes_; }
    void spread(bool on) override {
        spread_ = on;
        kernel_.spread = on;
    }
    // The voices with their strings; the feed, the body, the mix or the
    // microphones; the equaliser, the room and the output gain.
    Stages* stages() override { return this; }

    // Renders n <= 1024 frames into the first n samples of left and right.
    void run(std::span<float> left, std::span<float> right, std::size_t n, bool piece);

    // Applies one event before the frame at offset of the block in progress.
    void apply(std::size_t offset, EventKind e);

    // For inspection.
    const synth::Kernel& kernel() const { return kernel_; }
    const Model& model() const { return *model_; }
    const std::optional<std::vector<LawRow>>& level_law() const { return level_law_; }
    const std::optional<BodyResponse>& body() const { return body_; }
    bool even_body() const { return place_.even_body; }
    const NotePlacement& placement() const { return place_; }
    float low_split() const { return low_split_; }
    const std::string& room_key() const { return room_key_; }
    bool has_room() const { return room_.has_value(); }
    bool has_eq() const { return eq_.has_value(); }
    bool has_mics() const { return mics_.has_value(); }
    float output_gain() const { return output_gain_; }
    const NoteDetail& detail() const { return detail_; }
    const synth::VoiceMaker& maker() const { return *maker_; }
    std::uint64_t serial() const { return serial_; }
    // The prefetch state.
    synth::Ahead* ahead() { return ahead_.get(); }
    // Note-ons of real-time rendering that wait for their build.
    std::size_t waiting_notes() const { return waiting_.size(); }
    const std::optional<std::array<float, 128>>& dynamics_gains() const { return dynamics_gains_; }

private:
    // What the voices of a block leave behind while timing.
    struct VoicesDone {
        std::uint64_t segments = 0;
        std::uint64_t note_ons = 0;
        std::uint64_t note_on_ns = 0;
    };
    // A note-on of real-time rendering that could not start in time: its
    // note was not built, or the time for note-ons was spent. It waits for
    // the prefetch workers or for time. due is the engine frame it was meant
    // to start on; note, when the note is already built. Key, velocity and
    // soft pedal build it here once real-time rendering is off.
    struct Waiting {
        std::uint64_t serial = 0;
        std::uint64_t due = 0;
        std::uint8_t key = 0;
        std::uint8_t velocity = 0;
        bool soft = false;
        std::optional<synth::ReadyNote> note;
    };
    // A block in flight between the stages: its voices' lanes.
    struct Block final : Slot {
        synth::Lanes lanes;
    };

    std::unique_ptr<Slot> slot() override { return std::make_unique<Block>(); }
    bool voices(Slot& slot) override;
    bool mix(Slot& slot, std::span<float> left, std::span<float> right) override;
    bool room(std::span<float> left, std::span<float> right) override;
    // Each stage's part of the engine holds no sound.
    bool voices_quiet() const;
    bool mix_quiet() const;
    bool room_quiet() const;

    // The three parts of run(): the events and the voices of n frames into
    // the kernel's lanes; the body and the mix or the microphones from the
    // given lanes, which it changes, into left and right; the equaliser, the
    // room and the output gain on left and right. marks, when given, take the
    // times after the body, the mix, the equaliser and the room.
    VoicesDone render_voices(std::size_t n, bool timing);
    void render_mix(synth::Lanes& lanes, std::span<float> left, std::span<float> right, std::size_t n, bool piece,
                    std::array<std::chrono::steady_clock::time_point, 4>* marks);
    void render_room(std::span<float> left, std::span<float> right, std::size_t n, bool piece,
                     std::array<std::chrono::steady_clock::time_point, 4>* marks);

    // Sets the strings a starting note reaches ringing, as strongly as the
    // dampers let each ring now.
    void ring_note_strings(const synth::StringsReach& reach);
    void note_on(std::size_t offset, std::uint8_t key, std::uint8_t velocity);
    // The voice of a note built here rather than by the prefetch workers.
    synth::ReadyNote build_here(std::uint8_t key, std::uint8_t velocity, bool soft, std::uint64_t note_seed) const;
    // Steps 5, 6, 15 and 16 of a note-on (the others were made with the
    // note): the voice of a ready note joins the list.
    void start_voice(std::size_t offset, synth::ReadyNote& ready);
    // The note-on of real-time rendering: the note is looked up, built and
    // started only while there is time for note-ons; otherwise it waits.
    void note_on_in_time(std::size_t offset, std::uint8_t key, std::uint8_t velocity);
    // Starts the waiting notes that are built while there is time, drops
    // those too late to play. With real-time rendering off, every waiting
    // note starts, built here if the workers have not built it.
    void start_waiting();
    // Takes the time since `from` from the time for note-ons; adds it to
    // `part`, when given, while timing.
    void spend(ThreadClock::time_point from, std::uint64_t* part);
    // A note may start now: a free start or time for note-ons is left, or
    // real-time rendering is off.
    bool may_start() const;
    // Starts a built note's voice in real time, spending a free start and the
    // time it takes.
    void start_counted(std::size_t offset, synth::ReadyNote& ready);

    std::shared_ptr<const Model> model_;
    // Made at the end of the constructor, from the settings below.
    std::shared_ptr<const synth::VoiceMaker> maker_;
    std::unique_ptr<synth::Ahead> ahead_;
    synth::Kernel kernel_;
    std::optional<BodyResponse> body_;
    std::optional<std::vector<LawRow>> level_law_;
    std::optional<std::array<float, 128>> dynamics_gains_;
    conv::Convolver body_left_;
    conv::Convolver body_right_;
    std::optional<room::Room> room_;
    std::string room_key_;
    bool room_taken_ = false;
    float output_gain_ = 1.0f;
    std::optional<eq::Eq> eq_;
    std::optional<Mics> mics_;
    std::vector<std::pair<std::size_t, EventKind>> queue_;
    std::vector<std::pair<std::size_t, EventKind>> due_;
    NoteDetail detail_;
    double rate_ = 48000.0;
    std::uint64_t seed_ = 0;
    std::uint64_t serial_ = 0;
    std::uint64_t frames_ = 0;  // frames rendered so far
    bool real_time_ = false;
    std::vector<Waiting> waiting_;
    std::uint64_t dropped_notes_ = 0;
    std::uint64_t started_notes_ = 0;
    // Real-time rendering: the time left for note-ons (looking notes up,
    // building them, starting their voices). Each stretch adds its share and
    // note-ons spend it; at zero or below, note-ons wait.
    std::chrono::nanoseconds note_time_{};
    int free_starts_ = 0;  // built notes of this stretch that start whatever the time
    Parts parts_;
    Parts last_parts_;
    bool spread_ = false;  // the voices, and the body's and the room's convolvers, side by side

    std::vector<float> low_part_;
    std::vector<float> body_out_left_;
    std::vector<float> body_out_right_;
    std::vector<float> mics_out_left_;
    std::vector<float> mics_out_right_;
    std::vector<float> knock_lane_;
    std::array<float, 2> feed_state_{};
    std::array<float, 2> exempt_state_{};
    float low_split_ = 0.0f;
    std::array<float, 5> split_filter_{};  // b0, b1, b2, a1, a2

    NotePlacement place_;
    bool rebuilt_resonance_ = false;
    double resonance_ = 0.0;
    double string_ring_ = 0.0;
    double resonance_wash_ = 0.0;
    double regulation_ = 0.0;
    double resonance_corner_ = 500.0;
    double rattle_ = 0.0;
    float restrike_ = 0.0f;
    // A note-on's rings, kept for the next.
    std::vector<sympathetic::Ring> rings_;
};

}  // namespace corvalune::stream
