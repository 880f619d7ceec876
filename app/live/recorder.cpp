/*
 * Turns what the renderer plays into record messages. While armed it keeps a pre-roll of the
 * latest second of interleaved audio. The first note-on sends that as the recording's beginning
 * and switches to recording; from then on, each step sends audio and each event a message timed
 * from origin_. Stats::record_state (idle, armed, recording) is read first by command, event and
 * step. Recording ends after three seconds of silence with no key held, after a pending stop's
 * four-second tail, on idleness when asked for, or after an hour.
 */
#include "app/live/recorder.hpp"

#include <algorithm>
#include <cmath>

#include "engine/util/numeric.hpp"

namespace corvalune::live {

using stream::Kind;

namespace {

// Samples at or below this magnitude count as quiet.
constexpr float kSilence = 3.2e-5f;

std::uint64_t frames_of(double seconds, double rate) { return num::saturate<std::uint64_t>(seconds * rate); }

// Sustain maps to 0, sostenuto to 1 and any other kind to 2; pedal_event maps back.
int pedal_index(Kind k) { return k == Kind::Sustain ? 0 : k == Kind::Sostenuto ? 1 : 2; }

stream::EventKind pedal_event(int index, std::uint8_t value) {
    return index == 0 ? stream::EventKind::sustain(value)
           : index == 1 ? stream::EventKind::sostenuto(value)
                        : stream::EventKind::soft(value);
}

}  // namespace

Recorder::Recorder(const double rate, Sender<Rec> records)
    : records_(std::move(records)), rate_(rate), second_(frames_of(1.0, rate)) {}

bool Recorder::any_key_held() const {
    return std::any_of(held_.begin(), held_.end(), [](const auto& keys) { return keys.any(); });
}

void Recorder::clear_keys_and_pedals() {
    for (auto& keys : held_) keys.reset();
    for (auto& p : pedals_) p = {};
}

void Recorder::command(const Cmd::Record& record, Stats& stats) {
    const std::uint8_t state = stats.record_state.load(std::memory_order_relaxed);
    if (record.start) {
        // A start while armed or recording is ignored.
        if (state != kIdle) return;
        pre_roll_.clear();
        idle_stop_ = record.stop_when_idle;
        idle_limit_ = frames_of(record.seconds, rate_);
        stop_pending_ = false;
        stats.record_state.store(kArmed, std::memory_order_relaxed);
        return;
    }
    if (state == kRecording) {
        // A first stop lets a four-second tail play out; a second stop ends the recording at once.
        if (stop_pending_) {
            end(0, stats);
        } else {
            stop_pending_ = true;
            tail_ = frames_of(4.0, rate_);
        }
        return;
    }
    // A stop when not recording, for example while armed, just returns to idle.
    stats.record_state.store(kIdle, std::memory_order_relaxed);
}

void Recorder::end(const std::uint64_t cut, Stats& stats) {
    records_.send(Rec::end(cut));
    stop_pending_ = false;
    stats.record_state.store(kIdle, std::memory_order_relaxed);
}

void Recorder::event(const std::uint64_t time, const std::uint64_t total, std::uint8_t channel,
                     const stream::EventKind event, Stats& stats) {
    // Channels wrap into 0..15 and keys into 0..127, so indexing held_ and pedals_ stays in range.
    channel %= 16;
    bool record = true;
    switch (event.kind) {
        case Kind::NoteOn:
            held_[channel].set(event.key % 128);
            if (stats.record_state.load(std::memory_order_relaxed) == kArmed) {
                // second_ is in frames, so twice that is one second of interleaved samples. At
                // 48000 Hz with 30000 samples kept, 66000 zeros pad the front.
                const std::uint64_t one_second = 2 * second_;
                const std::uint64_t have = pre_roll_.size();
                const std::uint64_t m = one_second > have ? one_second - have : 0;
                std::vector<float> begin(m, 0.0f);
                begin.insert(begin.end(), pre_roll_.begin(), pre_roll_.end());
                pre_roll_.clear();
                records_.send(Rec::begin(std::move(begin)));
                const std::uint64_t frames = (m + have) / 2;
                // The origin is placed so the beginning ends at the current total. For example,
                // total 100000 with 48000 frames gives origin 52000.
                origin_ = static_cast<std::int64_t>(total) - static_cast<std::int64_t>(frames);
                recorded_ = frames;
                silent_ = 0;
                stop_pending_ = false;
                // Pedals already down are sent at time 0, so the recording starts with them.
                for (std::uint8_t c = 0; c < 16; ++c)
                    for (int p = 0; p < 3; ++p)
                        if (pedals_[c][p] != 0) records_.send(Rec::played(0, c, pedal_event(p, pedals_[c][p])));
                stats.record_state.store(kRecording, std::memory_order_relaxed);
            }
            break;
        case Kind::NoteOff:
            // A note-off for a key that is not held is not recorded.
            record = held_[channel][event.key % 128];
            held_[channel].reset(event.key % 128);
            break;
        case Kind::Sustain:
        case Kind::Sostenuto:
        case Kind::Soft:
            pedals_[channel][pedal_index(event.kind)] = event.value();
            break;
        case Kind::Level:
            // Level events change nothing here and are never recorded.
            record = false;
            break;
    }
    if (!record || stats.record_state.load(std::memory_order_relaxed) != kRecording) return;
    since_event_ = 0;
    // Events are stamped no earlier than the rendered total, and times before the origin become 0.
    const std::int64_t at = static_cast<std::int64_t>(std::max(time, total)) - origin_;
    records_.send(Rec::played(at > 0 ? static_cast<std::uint64_t>(at) : 0, channel, event));
}

void Recorder::step(std::span<const float> left, std::span<const float> right, Stats& stats) {
    const std::size_t n = std::min(left.size(), right.size());
    const std::uint8_t state = stats.record_state.load(std::memory_order_relaxed);
    if (state == kArmed) {
        for (std::size_t i = 0; i < n; ++i) {
            pre_roll_.push_back(left[i]);
            pre_roll_.push_back(right[i]);
        }
        const std::uint64_t keep = 2 * second_;
        while (pre_roll_.size() > keep) pre_roll_.pop_front();
        return;
    }
    if (state != kRecording) return;

    std::vector<float> audio(2 * n);
    bool quiet = true;
    for (std::size_t i = 0; i < n; ++i) {
        audio[2 * i] = left[i];
        audio[2 * i + 1] = right[i];
        quiet = quiet && std::abs(left[i]) <= kSilence && std::abs(right[i]) <= kSilence;
    }
    records_.send(Rec::audio(std::move(audio)));
    recorded_ += n;
    stats.recorded_frames.store(recorded_, std::memory_order_relaxed);
    const bool held = any_key_held();
    // Silence counts only while no key is held; any sound or held key resets it.
    silent_ = quiet && !held ? silent_ + n : 0;
    since_event_ += n;
    if (stop_pending_) tail_ = tail_ > n ? tail_ - n : 0;

    if (silent_ >= frames_of(3.0, rate_)) {
        // The cut passed is the silence less 1.5 s. For example, 144000 silent frames at 48000 Hz
        // give 72000.
        end(silent_ - frames_of(1.5, rate_), stats);
    } else if ((stop_pending_ && tail_ == 0) || (idle_stop_ && !held && since_event_ >= idle_limit_) ||
               recorded_ >= frames_of(3600.0, rate_)) {
        end(0, stats);
    }
}

}  // namespace corvalune::live
