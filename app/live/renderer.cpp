/*
 * Drives the live engines one stretch at a time. take drains commands and timed events into a heap
 * ordered by time and then sequence. render pops the events due in the stretch and dispatches each
 * one to the engines, the key display and the recorder. It then renders and mixes every engine
 * with its own gain ramp, retires spent engines, hands the mix to the recorder, and applies volume
 * and the limiter. done moves total_ forward and publishes counters, and measure turns busy time
 * into a load figure about once a second. replace makes a new engine current and gives the old one
 * a ring-out entry, so ring_out_[i] always belongs to engines_[i].
 */
#include "app/live/renderer.hpp"

#include <algorithm>
#include <cmath>

#include "app/live/in_blocks.hpp"
#include "engine/stream/layers.hpp"
#include "engine/stream/measuring.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/numeric.hpp"

namespace corvalune::live {

using stream::EventKind;
using stream::Kind;
using SteadyClock = std::chrono::steady_clock;

namespace {

// The heap keeps the earliest event at its front.
bool later(const Scheduled& a, const Scheduled& b) {
    // Used as the heap's comparator, so the front holds the smallest time. At equal times the
    // lower sequence comes first: two events at time 10 with sequences 3 and 1 pop as 1, then 3.
    return a.time != b.time ? a.time > b.time : a.sequence > b.sequence;
}

// Amplitude of a level in decibels, 10^(db/20): 6 dB gives about 1.995 and -6 dB about 0.501.
float gain_of_db(double db) { return static_cast<float>(dm::pow(10.0, db / 20)); }

// 0 dB of volume plays 6 dB above unity into the limiter.
float output_gain(const Stats& stats) { return gain_of_db(6.0 + static_cast<double>(stats.volume_db.load())); }

// Converts seconds to whole frames; for example, 4.0 s at 48000 Hz is 192000 frames.
std::uint64_t frames_of(double seconds, double rate) { return num::saturate<std::uint64_t>(seconds * rate); }

// How far a ringing engine still sounds at a frame: 1 while more than its fade
// is left, then falling to 0 at its end.
float ring_gain(std::uint64_t end, std::uint64_t fade, std::uint64_t at) {
    // Worked case: with end 1000 and fade 400, frame 800 leaves 200 and gives 0.5, frame 500 gives
    // 500/400, capped at 1, and any frame at or past end gives 0.
    const double left = end > at ? static_cast<double>(end - at) : 0.0;
    // A fade of 0 counts as 1, so the division is defined and the gain drops straight from 1 to 0
    // at end.
    return static_cast<float>(num::min(left / static_cast<double>(std::max<std::uint64_t>(fade, 1)), 1.0));
}

float largest_magnitude(std::span<const float> x) {
    float m = 0.0f;
    for (float v : x) m = num::max(m, std::abs(v));
    return m;
}

// A negative duration counts as 0.
std::uint64_t nanos(SteadyClock::duration d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

}  // namespace

Renderer::Renderer(std::unique_ptr<stream::Engine> engine, Receiver<Timed> events, Receiver<Cmd> commands,
                   const double rate, std::shared_ptr<Stats> stats, std::shared_ptr<Keys> keys, Recorder recorder,
                   const bool blocks)
    : bin_(std::make_unique<Disposal>()),
      recorder_(std::move(recorder)),
      events_(std::move(events)),
      commands_(std::move(commands)),
      limiter_(loudness::Limiter::live(rate)),
      measured_at_(SteadyClock::now()),
      stats_(std::move(stats)),
      keys_(std::move(keys)),
      rate_(rate),
      gain_(output_gain(*stats_)),
      blocks_(blocks) {
    // The heap never grows past kMostScheduled, because schedule refuses events first, and levels_
    // never grows past 16, because dispatch keeps one entry per channel. Reserving here keeps both
    // from reallocating on the render path.
    engines_.reserve(8);
    ring_out_.reserve(8);
    heap_.reserve(kMostScheduled);
    levels_.reserve(16);
    // Adopted before it is stored, so even the first engine shares the bin and the real_time
    // setting.
    adopt(*engine);
    engines_.push_back(std::move(engine));
}

void Renderer::adopt(stream::Engine& engine) {
    // The layer mix gets the bin, so layers it lets go of are destroyed off this thread.
    if (stream::LayerMix* mix = engine.layers()) mix->use_bin(bin_.get());
    engine.real_time(real_time_);
}

void Renderer::real_time(const bool on) {
    if (on == real_time_) return;
    real_time_ = on;
    for (auto& e : engines_) e->real_time(on);
}

void Renderer::schedule(const std::uint64_t time, const std::uint8_t channel, const EventKind event) {
    // A refused event adds to dropped_, which done reports as part of dropped_events.
    if (heap_.size() >= kMostScheduled) {
        ++dropped_;
        return;
    }
    // The current engine learns of a note-on when it is filed, ahead of its dispatch; reset undoes
    // these announcements with forget_announced.
    if (event.kind == Kind::NoteOn) engines_.back()->prefetch_on(channel, event.key, event.velocity);
    heap_.push_back({event, time, sequence_++, channel});
    std::push_heap(heap_.begin(), heap_.end(), later);
}

void Renderer::take() {
    Cmd cmd;
    // All commands are handled before any events. A Reset clears the heap, so events drained after
    // it in the same take still play.
    while (commands_.try_receive(cmd)) {
        if (auto* replace = std::get_if<Cmd::Replace>(&cmd.what)) {
            // A Replace without an engine is ignored.
            if (replace->engine) this->replace(std::move(replace->engine));
        } else if (std::holds_alternative<Cmd::Reset>(cmd.what)) {
            reset();
        } else if (auto* record = std::get_if<Cmd::Record>(&cmd.what)) {
            recorder_.command(*record, *stats_);
        } else if (auto* run = std::get_if<Cmd::Run>(&cmd.what)) {
            // A Run acts on the current engine's layer mix; if there is none, its action is
            // discarded through the bin.
            if (stream::LayerMix* mix = engines_.back()->layers()) {
                run->action(*mix, bin_.get());
            } else {
                run->action.discard(bin_.get());
            }
        }
        // Leaves cmd empty before the next receive, so nothing from the command just handled stays
        // held in it.
        cmd = Cmd{};
    }
    Timed t;
    while (events_.try_receive(t)) schedule(t.time, t.channel, t.event);
}

void Renderer::replace(std::unique_ptr<stream::Engine> engine) {
    // With blocks on, render calls process_piece, so an engine that cannot render pieces is
    // wrapped in InBlocks.
    if (blocks_ && !engine->pieces()) engine = std::make_unique<InBlocks>(std::move(engine));
    adopt(*engine);
    // The new engine starts with the pedals and levels the old one had.
    for (std::uint8_t c = 0; c < 16; ++c) {
        const auto& p = recorder_.pedals(c);
        if (p[0] != 0) engine->event_on(0, c, EventKind::sustain(p[0]));
        if (p[1] != 0) engine->event_on(0, c, EventKind::sostenuto(p[1]));
        if (p[2] != 0) engine->event_on(0, c, EventKind::soft(p[2]));
    }
    for (const auto& [channel, db] : levels_) engine->event_on(0, channel, EventKind::level_db(db));

    // The old engine holds for 2 s, then fades over 4 s.
    const std::uint64_t fade = frames_of(4.0, rate_);
    // The old current engine gets this entry before the new one is pushed, which keeps ring_out_
    // matched to every engine but the last. At 48000 Hz, fade is 192000 and end is total_ +
    // 288000, so the gain stays 1 for 2 s and then falls.
    ring_out_.push_back({total_ + fade + frames_of(2.0, rate_), fade});
    engines_.push_back(std::move(engine));

    // Beyond the two newest, old engines fade from where they are within 0.25 s.
    if (ring_out_.size() >= 3) {
        const std::uint64_t q = frames_of(0.25, rate_);
        for (std::size_t i = 0; i + 2 < ring_out_.size(); ++i) {
            RingOut& r = ring_out_[i];
            const double f = ring_gain(r.end, r.fade, total_);
            const std::uint64_t end = total_ + num::saturate<std::uint64_t>(f * static_cast<double>(q));
            if (end < r.end) r = {end, q};
        }
    }
}

void Renderer::reset() {
    // A second reset before the engines have rendered has nothing more to
    // silence: its events would only pile up in their queues.
    if (!reset_sent_) {
        for (auto& e : engines_) {
            // Notes 21 to 108 cover the 88-key piano range.
            for (std::uint8_t k = 21; k <= 108; ++k) e->event(0, EventKind::note_off(k));
            e->event(0, EventKind::sustain(0));
            e->event(0, EventKind::sostenuto(0));
            e->event(0, EventKind::soft(0));
        }
        reset_sent_ = true;
    }
    // The heap is cleared below, so the note-ons announced at schedule will never be dispatched,
    // and every engine is told to forget them.
    for (auto& e : engines_) e->forget_announced();
    recorder_.clear_keys_and_pedals();
    heap_.clear();
    keys_->send({total_, kResetCode, 0});
}

bool Renderer::current_hears(const std::uint8_t channel) {
    const stream::LayerMix* mix = engines_.back()->layers();
    // An engine without a layer mix hears every channel.
    return !mix || mix->hears(channel);
}

void Renderer::dispatch(const Scheduled& s) {
    std::size_t offset = 0;
    // A late event plays at offset 0 of this stretch and is counted.
    if (s.time < total_) {
        stats_->late_events.fetch_add(1, std::memory_order_relaxed);
    } else {
        offset = static_cast<std::size_t>(s.time - total_);
    }
    // The key display never gets a time earlier than the clock.
    const std::uint64_t shown = std::max(s.time, total_);
    const EventKind e = s.event;
    switch (e.kind) {
        case Kind::NoteOn:
            // A note-on reaches only the current engine, but note-offs and pedals reach every
            // engine, so notes still ringing in old engines are released. The display shows a
            // note-on or a pedal press only if the current engine hears its channel; a note-off or
            // a pedal release is always shown.
            if (current_hears(s.channel)) keys_->send({shown, e.key, 1});
            engines_.back()->event_on(offset, s.channel, e);
            break;
        case Kind::NoteOff:
            keys_->send({shown, e.key, 0});
            for (auto& engine : engines_) engine->event_on(offset, s.channel, e);
            break;
        case Kind::Sustain:
        case Kind::Sostenuto:
        case Kind::Soft: {
            const std::uint8_t code = e.kind == Kind::Sustain     ? kSustainCode
                                      : e.kind == Kind::Sostenuto ? kSostenutoCode
                                                                  : kSoftCode;
            if (e.value() == 0 || current_hears(s.channel)) keys_->send({shown, code, e.value()});
            for (auto& engine : engines_) engine->event_on(offset, s.channel, e);
            break;
        }
        case Kind::Level: {
            // levels_ keeps one entry per channel, with the latest change last. render uses the
            // last entry as the level for engines without a layer mix.
            const std::uint8_t channel = s.channel % 16;
            std::erase_if(levels_, [channel](const auto& l) { return l.first == channel; });
            levels_.emplace_back(channel, e.level);
            stats_->levels_db[channel].store(e.level);
            for (auto& engine : engines_) engine->event_on(offset, s.channel, e);
            break;
        }
    }
    // The recorder gets the event's own time, which may be before total_.
    recorder_.event(s.time, total_, s.channel, e, *stats_);
}

void Renderer::render(const std::size_t n) {
    // 1. The stretch's events, in time and then scheduling order: one a frame
    // at the most, at a bounded number of times of their own (each splits the
    // engines' work into one more segment). A burst beyond that plays on in
    // the next stretches, late.
    const std::size_t most_times = Renderer::most_times(n);
    std::size_t times = 0;
    std::uint64_t last_time = 0;
    // There is at most one event per frame, and only events due before the stretch ends. Late
    // events are counted at total_, so they share a single time.
    for (std::size_t taken = 0; taken < n && !heap_.empty() && heap_.front().time < total_ + n; ++taken) {
        const std::uint64_t at = std::max(heap_.front().time, total_);
        if (taken == 0 || at != last_time) {
            // Breaking before the pop leaves the event in the heap for a later stretch.
            if (times == most_times) break;
            ++times;
            last_time = at;
        }
        std::pop_heap(heap_.begin(), heap_.end(), later);
        const Scheduled s = heap_.back();
        heap_.pop_back();
        dispatch(s);
    }
    // The engines render after this dispatch, so a later reset has something new to silence again.
    reset_sent_ = false;

    // 2.-3. Render and mix the engines.
    const auto started = SteadyClock::now();
    const bool timing = stream::measuring();
    std::fill_n(out_left_.begin(), n, 0.0f);
    std::fill_n(out_right_.begin(), n, 0.0f);
    stream::Parts stretch{};
    const std::size_t count = engines_.size();
    const float new_level = levels_.empty() ? 1.0f : gain_of_db(levels_.back().second);
    const std::span<float> sl(scratch_left_), sr(scratch_right_);
    for (std::size_t i = 0; i < count; ++i) {
        stream::Engine& engine = *engines_[i];
        // Without blocks, process gets the whole scratch buffers, and only their first n frames
        // are mixed.
        if (blocks_) {
            engine.process_piece(sl.first(n), sr.first(n));
        } else {
            engine.process(sl, sr);
        }
        if (timing) stretch += engine.last_piece();
        float g0 = 1.0f, g1 = 1.0f;
        // Only ringing engines ramp. Their gain runs linearly from its value at the stretch start
        // toward its value at the stretch end.
        if (i + 1 < count) {
            g0 = ring_gain(ring_out_[i].end, ring_out_[i].fade, total_);
            g1 = ring_gain(ring_out_[i].end, ring_out_[i].fade, total_ + n);
        }
        // An engine without a layer set cannot apply channel levels itself.
        if (!engine.layers()) {
            g1 *= new_level;
            g0 *= level_gain_;
            if (i + 1 == count) level_gain_ = new_level;
        }
        // The last frame gets g0 + step × (n - 1), and the next stretch starts from exactly g1.
        const float step = (g1 - g0) / static_cast<float>(n);
        for (std::size_t m = 0; m < n; ++m) {
            const float g = g0 + step * static_cast<float>(m);
            out_left_[m] += scratch_left_[m] * g;
            out_right_[m] += scratch_right_[m] * g;
        }
    }

    // 4. Old engines that are silent or past their end go.
    for (std::size_t i = 0; i + 1 < engines_.size();) {
        // The condition i + 1 < size always keeps the current engine. i moves on only when an
        // engine stays. A retired engine's counts go into the *_gone_ totals, so the figures done
        // publishes do not fall.
        if (engines_[i]->idle() || total_ >= ring_out_[i].end) {
            timing_.parts += engines_[i]->take_parts();
            dropped_notes_gone_ += engines_[i]->dropped_notes();
            started_notes_gone_ += engines_[i]->started_notes();
            stream::throw_away(bin_.get(), std::move(engines_[i]));
            engines_.erase(engines_.begin() + static_cast<std::ptrdiff_t>(i));
            ring_out_.erase(ring_out_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }

    // 5. The recording takes the mix before volume and limiter.
    const std::span<float> left = std::span(out_left_).first(n), right = std::span(out_right_).first(n);
    recorder_.step(left, right, *stats_);

    // 6.
    timing_.most_engines = std::max({timing_.most_engines, static_cast<std::uint64_t>(count), stretch.timed});

    // 7.-8. Volume ramp, then the limiter.
    const float gain = output_gain(*stats_);
    const auto limiting = timing ? SteadyClock::now() : SteadyClock::time_point{};
    // The limiter ramps from the last stretch's gain to the new one.
    const float lowest = limiter_.process(left, right, gain_, gain);
    if (timing) timing_.limiter_ns += nanos(SteadyClock::now() - limiting);
    gain_ = gain;
    // No reduction is +0, never -0: the statistics raise it by bit pattern.
    const double depth = -20.0 * dm::log10(num::max(static_cast<double>(lowest), 1e-6));
    const float reduction = depth > 0.0 ? static_cast<float>(depth) : 0.0f;
    timing_.reduction = num::max(timing_.reduction, reduction);
    stats_->reduction_db.raise(reduction);

    // 9. Load of this stretch.
    const auto spent = SteadyClock::now() - started;
    busy_ += spent;
    // Load is time spent divided by the sound's duration: 256 frames at 48000 Hz last 5.33 ms, so
    // 2.67 ms spent gives 0.5.
    const double load = static_cast<double>(nanos(spent)) * 1e-9 * rate_ / static_cast<double>(std::max<std::size_t>(n, 1));
    if (load > timing_.worst) {
        timing_.worst = load;
        timing_.worst_parts = stretch;
        timing_.worst_frames = n;
    }

    // 10.
    stats_->peak_left.raise(largest_magnitude(left));
    stats_->peak_right.raise(largest_magnitude(right));
}

void Renderer::done(const std::size_t n) {
    total_ += n;
    stats_->rendered_frames.store(total_, std::memory_order_relaxed);
    since_ += n;
    // Frames that were skipped do not count toward the 2048 needed to mark the stream started.
    if (total_ - skipped_ >= 2048) stats_->started.store(true, std::memory_order_relaxed);
    stats_->dropped_events.store(events_.dropped() + commands_.dropped() + dropped_, std::memory_order_relaxed);
    std::uint64_t voices = 0;
    // Notes of engines already retired are still counted.
    std::uint64_t late = dropped_notes_gone_;
    std::uint64_t started = started_notes_gone_;
    for (const auto& e : engines_) {
        voices += e->active_voices();
        late += e->dropped_notes();
        started += e->started_notes();
    }
    stats_->dropped_notes.store(late, std::memory_order_relaxed);
    stats_->started_notes.store(started, std::memory_order_relaxed);
    stats_->sounding_voices.store(voices, std::memory_order_relaxed);
    stats_->ringing.store(engines_.size() - 1, std::memory_order_relaxed);
    // measure runs at most once per second of wall time.
    if (SteadyClock::now() - measured_at_ >= std::chrono::seconds(1)) measure();
}

// Events in the heap keep their times, so those now before total_ play late in the next render.
void Renderer::skip(const std::uint64_t n) {
    total_ += n;
    skipped_ += n;
    recorder_.skip(n);
}

void Renderer::measure() {
    const double busy = static_cast<double>(nanos(busy_)) * 1e-9;
    // The 1e-9 floor avoids dividing by zero when nothing has been rendered; 0.25 s busy over 1 s
    // of sound gives 250 per mille.
    const double sound = num::max(static_cast<double>(since_) / rate_, 1e-9);
    const std::uint64_t load = num::saturate<std::uint64_t>(busy / sound * 1000.0);
    stats_->load_per_mille.store(load, std::memory_order_relaxed);
    const bool timed = stream::measuring();
    if (timed)
        for (auto& e : engines_) timing_.parts += e->take_parts();
    timing_.timed = timed;
    timing_.load = load;
    timing_.span = static_cast<double>(since_) / rate_;
    {
        // try_to_lock means the render thread never waits. If the lock is held, this period's
        // timing is dropped, because timing_ is reset below either way.
        std::unique_lock lock(stats_->timing_lock, std::try_to_lock);
        if (lock.owns_lock()) stats_->timing = timing_;
    }
    timing_ = Timing{};
    busy_ = {};
    since_ = 0;
    measured_at_ = SteadyClock::now();
}

}  // namespace corvalune::live
