/*
 * Mixes up to kSlots engine layers, plus replaced layers still ringing out, into one stereo
 * output, each optionally passed through a room of its own or one shared among several layers.
 * Channel events are routed to the layers that listen on their channel, shifted by each layer's
 * octave, and either reach the engine at once or wait in a queue stamped with an absolute frame.
 * Each run call delivers the events due in it, plans every source's route, crossfade and gain,
 * renders the engines into separate buffers (on new threads, on the pool, or here), feeds or
 * applies the rooms, runs the halls and discards finished ringing layers and unused quiet halls.
 * Gains move linearly from g0 to g1 within one call, so level changes never step.
 */
#include "engine/stream/layers.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/stream/layer_pool.hpp"
#include "engine/stream/measuring.hpp"
#include "engine/stream/threads.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/fatal.hpp"
#include "engine/util/fpmode.hpp"
#include "engine/util/numeric.hpp"
#include "engine/util/stable_sort.hpp"

namespace corvalune::stream {

namespace layers {

namespace {

// The channel of the mask whose sequence number is largest, on equal numbers
// the higher channel; none for an empty mask.
template <class Sequence>
std::optional<std::size_t> newest(std::uint16_t mask, Sequence sequence) {
    // Channels are scanned upward and ties use >=, so on equal sequence numbers the later, higher
    // channel wins; for mask 0b101 with both sequences 3 the answer is channel 2.
    std::optional<std::size_t> best;
    for (std::size_t c = 0; c < kChannels; ++c) {
        if (!(mask & (1u << c))) continue;
        if (!best || sequence(c) >= sequence(*best)) best = c;
    }
    return best;
}

}  // namespace

float band_level(const ChannelLevels& levels, std::uint16_t mask) {
    const auto c = newest(mask, [&](std::size_t ch) { return levels[ch].sequence; });
    // An empty mask, or a channel whose sequence is still 0 (never given a level), means unity
    // gain.
    if (!c || levels[*c].sequence == 0) return 1.0f;
    return levels[*c].gain;
}

Incoming incoming(std::unique_ptr<Engine> engine) {
    Incoming in;
    if (!engine) return in;
    // A room handed over by the engine becomes a hall with kBlock-long input buffers for each
    // side.
    if (auto given = engine->take_room())
        in.hall = std::make_unique<Hall>(Hall{std::move(given->key), std::vector<float>(kBlock),
                                              std::vector<float>(kBlock), std::move(given->room),
                                              given->output_gain});
    in.engine = std::move(engine);
    return in;
}

}  // namespace layers

// Inside LayerMix the member function layers() hides the namespace.
using layers::Crossfade;
using layers::Delayed;
using layers::Hall;
using layers::Incoming;
using layers::Layer;
using layers::LayerPool;
using layers::Listener;
using layers::PedalMemory;
using layers::Ringing;
using layers::kSlots;
using layers::newest;

namespace {

constexpr std::uint8_t kLowestKey = 21;
constexpr std::uint8_t kHighestKey = 108;
constexpr float kMaxDelayMs = 250.0f;

// A layer's view of an event: notes move by its octaves and are dropped when
// they leave the keyboard; everything else passes unchanged.
std::optional<EventKind> routed(const LayerSettings& s, EventKind e) {
    if (e.kind != Kind::NoteOn && e.kind != Kind::NoteOff) return e;
    // Worked: key 60 with octave -1 becomes 48; with octave 5 it would be 120, above 108, and the
    // note is dropped.
    const int key = e.key + 12 * s.octave;
    if (key < kLowestKey || key > kHighestKey) return std::nullopt;
    e.key = static_cast<std::uint8_t>(key);
    return e;
}

// Pending note-ons that will never be played: a replaced layer and forgotten
// announcements keep only their releases and pedals.
void drop_note_ons(std::vector<Delayed>& queue) {
    // A note-on of velocity 0 acts as a release, so it is kept along with note-offs and pedals.
    std::erase_if(queue, [](const Delayed& d) { return d.event.kind == Kind::NoteOn && d.event.velocity > 0; });
}

std::uint64_t frames(double seconds, double rate) { return num::saturate<std::uint64_t>(seconds * rate); }

void scale(std::span<float> left, std::span<float> right, std::size_t n, float g) {
    for (std::size_t j = 0; j < n; ++j) left[j] *= g;
    for (std::size_t j = 0; j < n; ++j) right[j] *= g;
}

// out += x × ramp(a → b), the ramp reaching b one frame after the last.
void add_ramped(std::span<float> out, std::span<const float> x, float a, float b, std::size_t n) {
    const float d = b - a;
    const float length = static_cast<float>(n);
    // The gain at frame j is a + j(b - a)/n; with a = 0, b = 1, n = 4 the frames get 0, 0.25, 0.5
    // and 0.75, and the next call starts at 1.
    for (std::size_t j = 0; j < n; ++j) out[j] += x[j] * (a + static_cast<float>(j) * d / length);
}

void add_ramped(std::span<float> left, std::span<float> right, std::span<const float> x_left,
                std::span<const float> x_right, float a, float b, std::size_t n) {
    add_ramped(left, x_left, a, b, n);
    add_ramped(right, x_right, a, b, n);
}

EventKind pedal_event(std::size_t pedal, std::uint8_t value) {
    switch (pedal) {
        case 0: return EventKind::sustain(value);
        case 1: return EventKind::sostenuto(value);
        // Any pedal index other than 0 or 1 is treated as the soft pedal.
        default: return EventKind::soft(value);
    }
}

}  // namespace

// Room for the slots and a few ringing layers in every working list, so
// that changing layers while live sound renders allocates nothing.
constexpr std::size_t kUsualSources = kSlots + 3;

LayerMix::LayerMix(double rate)
    : rate_(rate), crossfade_frames_(std::max<std::uint64_t>(1, frames(0.04, rate))) {
    ringing_.reserve(kUsualSources);
    halls_.reserve(kUsualSources);
    sources_.reserve(kUsualSources);
    counts_.reserve(kUsualSources);
    flags_.reserve(kUsualSources);
    order_.reserve(kUsualSources);
    due_.reserve(256);
    pairs_.reserve(kUsualSources);
    while (pairs_.size() < kUsualSources) pairs_.push_back({std::vector<float>(kBlock), std::vector<float>(kBlock)});
}

LayerMix::~LayerMix() = default;

float LayerMix::layer_gain(const LayerSettings& settings) const {
    // A level of -6 dB gives about 0.501, multiplied by the newest channel level of the layer's
    // channels.
    return stream::layers::band_level(levels_, settings.channels) * dm::pow(10.0f, settings.level / 20.0f);
}

std::uint64_t LayerMix::delay_frames(float delay_ms) const {
    const double ms = num::clamp(static_cast<double>(delay_ms), 0.0, static_cast<double>(kMaxDelayMs));
    // The delay is clamped to 0..250 ms before conversion; 10 ms at 48000 Hz is 480 frames.
    return num::round_saturate<std::uint64_t>(ms * 0.001 * rate_);
}

// ---- slots -----------------------------------------------------------------

void LayerMix::set(std::size_t slot, std::unique_ptr<Engine> engine, const LayerSettings& settings) {
    set(slot, layers::incoming(std::move(engine)), settings);
}

void LayerMix::set(std::size_t slot, Incoming in, const LayerSettings& settings) {
    if (slot >= kSlots) fatal("layer slot out of range (0 to 4)");
    if (!in.engine) fatal("a layer without an engine");
    // A mix already rendering in pieces switches the new engine to pieces before it ever renders.
    if (pieces_) (void)in.engine->pieces();
    in.engine->real_time(real_time_);

    std::optional<std::size_t> replaced_hall;
    if (auto& old = layers_[slot]) {
        replaced_hall = old->own_hall;
        Ringing r;
        // The ringing layer keeps sounding through whichever hall the old layer was routed to,
        // shared or its own.
        r.hall = old->route ? old->route : old->own_hall;
        // Moves the listener state (engine, settings, queue, held keys and pedals) out of the old
        // layer.
        static_cast<Listener&>(r) = std::move(static_cast<Listener&>(*old));
        drop_note_ons(r.queue);
        r.hold_left = frames(60.0, rate_);
        r.fade_length = frames(4.0, rate_);
        // Gain is min(fade_left / fade_length, 1), so 6 s left over a 4 s length holds full level
        // for 2 s and then fades over 4 s; hold_left gives keys and pedals 60 s.
        r.fade_left = frames(2.0, rate_) + frames(4.0, rate_);
        old.reset();
        ringing_.push_back(std::move(r));
        // Retiring after the push counts the new ringing layer among those kept to three.
        retire();
    }

    Layer layer;
    layer.engine = std::move(in.engine);
    layer.settings = settings;
    if (in.hall) {
        layer.room_gain = in.hall->gain;
        // A new room with the same key as the replaced layer's keeps the old hall, so its tail
        // continues instead of restarting.
        const bool same = replaced_hall && *replaced_hall < halls_.size() && halls_[*replaced_hall] &&
                          halls_[*replaced_hall]->key == in.hall->key;
        if (same) {
            layer.own_hall = replaced_hall;  // the tail goes on; the new room is dropped
            throw_away(bin_, std::move(in.hall));
        } else {
            layer.own_hall = add_hall(std::move(in.hall));
        }
    }

    // Replays, per pedal, the newest value among the layer's channels, so a layer swapped in while
    // a pedal is down starts with it down; up pedals and never-seen ones send nothing.
    for (std::size_t p = 0; p < 3; ++p) {
        const auto c = newest(settings.channels, [&](std::size_t ch) { return pedals_[ch][p].sequence; });
        if (!c) continue;
        const PedalMemory m = pedals_[*c][p];
        if (m.value == 0 || m.sequence == 0) continue;
        layer.engine->event(0, pedal_event(p, m.value));
        if (p == 0) layer.sustain_down = m.value >= 64;
        if (p == 1) layer.sostenuto_down = m.value >= 64;
    }

    // Starting at the target gain means the first call ramps from the current level, not from
    // zero.
    layer.gain = layer_gain(settings);
    layers_[slot] = std::move(layer);
}

std::size_t LayerMix::add_hall(std::unique_ptr<Hall> hall) {
    // Freed slots are reused before growing, so hall indices stored in routes stay valid.
    const auto empty = std::find_if(halls_.begin(), halls_.end(), [](const auto& h) { return !h; });
    if (empty != halls_.end()) {
        *empty = std::move(hall);
        return static_cast<std::size_t>(empty - halls_.begin());
    }
    halls_.push_back(std::move(hall));
    return halls_.size() - 1;
}

Hall& LayerMix::hall_at(std::size_t h) {
    if (h >= halls_.size() || !halls_[h]) fatal("a layer's room");
    return *halls_[h];
}

// More than three ringing layers: all but three fade out within a quarter
// second from the level they have reached, the unheld and the older first.
void LayerMix::retire() {
    if (ringing_.size() <= 3) return;
    order_.clear();
    // Unheld layers come first, then held ones; ringing_ only grows at its end and erasing keeps
    // order, so each group is oldest first.
    for (std::size_t i = 0; i < ringing_.size(); ++i)
        if (!ringing_[i].held()) order_.push_back(i);
    for (std::size_t i = 0; i < ringing_.size(); ++i)
        if (ringing_[i].held()) order_.push_back(i);
    const std::uint64_t quarter = frames(0.25, rate_);
    for (std::size_t k = 0; k < ringing_.size() - 3; ++k) {
        Ringing& r = ringing_[order_[k]];
        // Clearing keys and pedals lets plan count the fade down without waiting on the hold.
        r.held_keys.reset();
        r.sustain_down = false;
        r.sostenuto_down = false;
        const double f = num::min(static_cast<double>(r.fade_left) /
                                      static_cast<double>(std::max<std::uint64_t>(r.fade_length, 1)),
                                  1.0);
        // Worked at 48000 Hz: quarter is 12000; a layer with 2 s of a 4 s fade left has f = 0.5,
        // length 6000, its gain halves and fade_left becomes fade_length, so it fades from where
        // it was. One still in its hold has f = 1 and fades over 12000 frames at full gain.
        const std::uint64_t length = num::saturate<std::uint64_t>(f * static_cast<double>(quarter));
        // A fade already shorter than the new one is left alone.
        if (length < r.fade_left) {
            r.gain = r.gain * static_cast<float>(f);
            r.fade_left = length;
            r.fade_length = std::max<std::uint64_t>(length, 1);
        }
    }
}

// ---- events ----------------------------------------------------------------

void LayerMix::hand(Listener& to, std::size_t offset, EventKind e) {
    switch (e.kind) {
        // The key's bit is set on a sounding note-on and cleared by one of velocity 0.
        case Kind::NoteOn: to.held_keys.set(e.key, e.velocity > 0); break;
        case Kind::NoteOff: to.held_keys.reset(e.key); break;
        case Kind::Sustain: to.sustain_down = e.value() >= 64; break;
        case Kind::Sostenuto: to.sostenuto_down = e.value() >= 64; break;
        default: break;
    }
    // The delay is read from the listener's settings on every event.
    const std::uint64_t delay = delay_frames(to.settings.delay);
    // An event never overtakes one queued before it.
    if (delay == 0 && to.queue.empty()) {
        to.engine->event(offset, e);
    } else {
        // Queued events carry an absolute frame: the offset in this call plus the delay plus the
        // frames already rendered.
        to.queue.push_back({offset + delay + position_, e});
    }
}

void LayerMix::event_on(std::size_t offset, std::uint8_t channel, EventKind e) {
    // Only the low four bits are used, so channels wrap into 0..15.
    const std::size_t ch = channel & 15u;
    const auto mask = static_cast<std::uint16_t>(1u << ch);
    if (e.kind == Kind::Level) {
        // Taken up by the layers' gains at the next call.
        levels_[ch] = {dm::pow(10.0f, e.level / 20.0f), ++level_counter_};
        return;
    }
    // The pedal index is the kind's distance from Sustain, matched to pedal_event's 0 sustain, 1
    // sostenuto, 2 soft.
    if (e.is_pedal()) pedals_[ch][static_cast<std::size_t>(e.kind) - static_cast<std::size_t>(Kind::Sustain)] = {
        e.value(), ++pedal_counter_};
    for (auto& layer : layers_) {
        if (!layer || !(layer->settings.channels & mask)) continue;
        if (const auto r = routed(layer->settings, e)) hand(*layer, offset, *r);
    }
    // A ringing layer starts no new notes but still releases its keys and
    // follows the pedals.
    if (e.kind == Kind::NoteOn && e.velocity > 0) return;
    for (auto& r : ringing_) {
        if (!(r.settings.channels & mask)) continue;
        if (const auto x = routed(r.settings, e)) hand(r, offset, *x);
    }
}

void LayerMix::prefetch(std::uint8_t key, std::uint8_t velocity) {
    for (auto& layer : layers_) {
        if (!layer) continue;
        // Unlike prefetch_on this ignores channels; routing only applies the layer's octave and
        // the keyboard range.
        if (const auto r = routed(layer->settings, EventKind::note_on(key, velocity)))
            layer->engine->prefetch(r->key, velocity);
    }
}

void LayerMix::prefetch_on(std::uint8_t channel, std::uint8_t key, std::uint8_t velocity) {
    const auto mask = static_cast<std::uint16_t>(1u << (channel & 15u));
    for (auto& layer : layers_) {
        if (!layer || !(layer->settings.channels & mask)) continue;
        if (const auto r = routed(layer->settings, EventKind::note_on(key, velocity)))
            layer->engine->prefetch(r->key, velocity);
    }
}

void LayerMix::real_time(bool on) {
    real_time_ = on;
    for (auto& layer : layers_)
        if (layer) layer->engine->real_time(on);
    for (auto& r : ringing_) r.engine->real_time(on);
}

std::uint64_t LayerMix::dropped_notes() const {
    // Counts from engines already discarded are kept in dropped_gone_, so the total does not fall
    // when a ringing layer goes.
    return dropped_gone_ + sum_over_engines([](const Engine& e) { return e.dropped_notes(); });
}

std::uint64_t LayerMix::started_notes() const {
    return started_gone_ + sum_over_engines([](const Engine& e) { return e.started_notes(); });
}

void LayerMix::forget_announced() {
    for (auto& layer : layers_) {
        if (!layer) continue;
        // Ringing layers are skipped: their queued note-ons were dropped when they were replaced.
        drop_note_ons(layer->queue);
        layer->engine->forget_announced();
    }
}

// ---- questions -------------------------------------------------------------

bool LayerMix::pieces() {
    // The flag is set first so engines added later by set are switched too; the loops stop at the
    // first engine that refuses, leaving the rest unasked.
    pieces_ = true;
    for (auto& layer : layers_)
        if (layer && !layer->engine->pieces()) return false;
    for (auto& r : ringing_)
        if (!r.engine->pieces()) return false;
    return true;
}

bool LayerMix::hears(const std::uint8_t channel) const {
    const auto bit = static_cast<std::uint16_t>(1u << (channel & 0x0F));
    bool any = false;
    for (const auto& layer : layers_) {
        if (!layer) continue;
        any = true;
        if (layer->settings.channels & bit) return true;
    }
    // With no layers at all every channel is heard.
    return !any;
}

bool LayerMix::idle() const {
    for (const auto& layer : layers_)
        if (layer && (!layer->engine->idle() || !layer->queue.empty())) return false;
    for (const auto& r : ringing_)
        if (!r.engine->idle()) return false;
    for (const auto& h : halls_)
        if (h && h->room && h->room->busy()) return false;
    return true;
}

std::size_t LayerMix::active_voices() const {
    std::size_t sum = 0;
    for (const auto& layer : layers_)
        if (layer) sum += layer->engine->active_voices();
    for (const auto& r : ringing_) sum += r.engine->active_voices();
    return sum;
}

std::size_t LayerMix::notes_ahead() const {
    std::size_t sum = 0;
    for (const auto& layer : layers_)
        if (layer) sum += layer->engine->notes_ahead();
    return sum;
}

Parts LayerMix::take_parts() {
    Parts parts;
    for (auto& layer : layers_)
        if (layer) parts += layer->engine->take_parts();
    for (auto& r : ringing_) parts += r.engine->take_parts();
    // Room time is handed out once and reset, unlike last_piece which only reports the latest
    // call.
    parts.room_ns += std::exchange(room_total_ns_, 0);
    for (const auto& h : halls_)
        if (h && h->room && h->room->busy()) ++parts.room_busy;
    return parts;
}

Parts LayerMix::last_piece() const {
    Parts parts;
    for (const auto& layer : layers_)
        if (layer) parts += layer->engine->last_piece();
    for (const auto& r : ringing_) parts += r.engine->last_piece();
    parts.room_ns += last_room_ns_;
    return parts;
}

// ---- rendering -------------------------------------------------------------

void LayerMix::process_piece(std::span<float> left, std::span<float> right) {
    run(left, right, std::min(left.size(), kBlock));
}

void LayerMix::deliver_due(Listener& l, std::uint64_t end) {
    due_.clear();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < l.queue.size(); ++i) {
        // Events due before the end of this call leave the queue; the rest are compacted forward
        // in their order.
        if (l.queue[i].due < end) {
            due_.push_back(l.queue[i]);
        } else {
            l.queue[kept++] = l.queue[i];
        }
    }
    l.queue.resize(kept);
    // A stable sort by due keeps events with the same frame in arrival order.
    stable_sort_in_place(std::span(due_), [](const Delayed& d) { return d.due; });
    // position_ is still the start of this call here, so the offset is relative to it; an overdue
    // event goes at offset 0.
    for (const Delayed& d : due_) l.engine->event(d.due < position_ ? 0 : d.due - position_, d.event);
}

// Routes, crossfades, hall counts and gains of every source for this call.
void LayerMix::plan(std::size_t n) {
    // The shared hall: share_slot's own hall once two layers of the mask have
    // rooms of their own.
    std::size_t with_rooms = 0;
    // Counts the layers in share_mask that have a room of their own.
    for (std::size_t s = 0; s < kSlots; ++s)
        if (layers_[s] && layers_[s]->own_hall && (share_mask >> s & 1u)) ++with_rooms;
    std::optional<std::size_t> shared;
    // Worked: slots 0 and 2 in the mask both have rooms and share_slot is 2, so both route to slot
    // 2's hall; with only one roomed layer in the mask nothing is shared.
    if (with_rooms >= 2 && share_slot < kSlots && (share_mask >> share_slot & 1u) && layers_[share_slot] &&
        layers_[share_slot]->own_hall)
        shared = layers_[share_slot]->own_hall;
    for (std::size_t s = 0; s < kSlots; ++s) {
        auto& layer = layers_[s];
        if (!layer) continue;
        const auto target = shared && (share_mask >> s & 1u) ? shared : layer->own_hall;
        // A route change starts a crossfade out of the previous hall; a layer without a route yet
        // (first call) switches at once.
        if (layer->route && layer->own_hall && layer->route != target)
            layer->crossfade = Crossfade{*layer->route, crossfade_frames_};
        layer->route = layer->own_hall ? target : std::nullopt;  // no room of its own: always dry
    }

    sources_.clear();
    const float fade = static_cast<float>(crossfade_frames_);
    for (auto& layer : layers_) {
        if (!layer) continue;
        Source s;
        s.engine = layer->engine.get();
        s.route = layer->route;
        s.room_gain = layer->room_gain;
        if (layer->crossfade) {
            const std::uint64_t left = layer->crossfade->frames_left;
            s.crossfade = true;
            s.previous = layer->crossfade->previous;
            s.w0 = static_cast<float>(left) / fade;
            // w0 and w1 are the previous hall's share at the start and end of this call; with 1920
            // frames left and n = 512, w0 = 1 and w1 = 1408/1920 ≈ 0.733.
            s.w1 = static_cast<float>(left > n ? left - n : 0) / fade;
            if (left > n) {
                layer->crossfade->frames_left = left - n;
            } else {
                layer->crossfade.reset();
            }
        }
        s.g0 = layer->gain;
        s.g1 = layer_gain(layer->settings);
        layer->gain = s.g1;  // a new level ramps over one call
        sources_.push_back(s);
    }
    for (auto& r : ringing_) {
        Source s;
        s.engine = r.engine.get();
        s.route = r.hall;
        s.room_gain = r.room_gain;
        // The hold counts down every call, held or not; once it runs out the layer is released
        // whatever its keys and pedals say.
        r.hold_left = r.hold_left > n ? r.hold_left - n : 0;
        if (r.hold_left == 0) {  // waited long enough for its keys and pedals
            r.held_keys.reset();
            r.sustain_down = false;
            r.sostenuto_down = false;
        }
        const std::uint64_t before = r.fade_left;
        // The fade only advances while nothing is held and no queued events remain, so releases
        // still to come are heard at the current level.
        if (!r.held() && r.queue.empty()) r.fade_left = before > n ? before - n : 0;
        const double length = static_cast<double>(std::max<std::uint64_t>(r.fade_length, 1));
        s.g0 = static_cast<float>(num::min(static_cast<double>(before) / length, 1.0)) * r.gain;
        // g0 uses the fade before this call and g1 after it, giving the ramp for this call's
        // frames.
        s.g1 = static_cast<float>(num::min(static_cast<double>(r.fade_left) / length, 1.0)) * r.gain;
        sources_.push_back(s);
    }

    counts_.assign(halls_.size(), 0);
    flags_.assign(halls_.size(), 0);
    for (const Source& s : sources_) {
        if (!s.route) continue;
        const std::size_t h = *s.route;
        if (h >= halls_.size()) fatal("a layer's room");
        // A hall gets an input buffer (flag) when more than one source feeds it or a crossfade
        // touches it; a lone source's room runs in place on that source's buffers.
        if (++counts_[h] > 1 || s.crossfade) flags_[h] = 1;
        if (s.crossfade && s.previous < halls_.size()) {
            // The previous hall of a crossfade is fed as well, so it is counted and flagged.
            ++counts_[s.previous];
            flags_[s.previous] = 1;
        }
    }
}

void LayerMix::render_job(void* source) {
    Source& s = *static_cast<Source*>(source);
    // In pieces the engine renders n frames; otherwise it always renders a whole block.
    if (s.pieces) {
        s.engine->process_piece({s.left, s.n}, {s.right, s.n});
    } else {
        s.engine->process({s.left, kBlock}, {s.right, kBlock});
    }
}

// Every engine into its own buffer pair.
void LayerMix::render_sources() {
    while (pairs_.size() < sources_.size()) pairs_.push_back({std::vector<float>(kBlock), std::vector<float>(kBlock)});
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        sources_[i].left = pairs_[i].left.data();
        sources_[i].right = pairs_[i].right.data();
    }
    if (pieces_) {
        render_pieces();
    } else {
        render_whole_blocks();
    }
}

// One new thread for every source after the first, even a silent one; the
// first renders here once the others have started.
void LayerMix::render_whole_blocks() {
    // Threads are started and joined within each call, and all are joined before the first
    // failure, in source order, is raised.
    threads_.clear();
    try {
        for (std::size_t i = 1; i < sources_.size(); ++i) {
            threads_.emplace_back([s = &sources_[i]] {
                sound_thread_started();
                try {
                    render_job(s);
                } catch (...) {
                    s->failure = std::current_exception();
                }
            });
        }
    } catch (const std::system_error&) {
        fatal("the layers' threads");
    }
    try {
        render_job(&sources_[0]);
    } catch (...) {
        sources_[0].failure = std::current_exception();
    }
    for (auto& t : threads_) t.join();
    threads_.clear();
    for (Source& s : sources_)
        if (s.failure) std::rethrow_exception(std::exchange(s.failure, nullptr));
}

// Pieces: the pool only when at least two engines sound; the first sounding
// one and every silent one render here.
void LayerMix::render_pieces() {
    // Asked once, before any engine renders: a spawned job owns its engine.
    std::size_t sounding = 0;
    for (Source& s : sources_) {
        // Sources with active voices are counted before anything renders.
        s.sounding = s.engine->active_voices() > 0;
        if (s.sounding) ++sounding;
    }
    // With fewer than two sounding engines everything renders on this thread, with no pool round
    // trip.
    if (sounding < 2) {
        for (Source& s : sources_) render_job(&s);
        return;
    }
    LayerPool::Scope scope(pool());
    const auto first = std::find_if(sources_.begin(), sources_.end(), [](const Source& s) { return s.sounding; });
    for (auto s = first + 1; s != sources_.end(); ++s)
        if (s->sounding) scope.spawn(&LayerMix::render_job, &*s);
    for (auto s = sources_.begin(); s != sources_.end(); ++s)
        if (s == first || !s->sounding) render_job(&*s);
    // wait takes back any spawned job not yet started and raises a job's failure.
    scope.wait();
}

// A pool set on the mix is used instead of the process's pool.
LayerPool& LayerMix::pool() { return pool_ ? *pool_ : stream::layers::layer_pool(); }

void LayerMix::run_room(Room& room, std::span<float> left, std::span<float> right, std::size_t n) {
    // Time is taken only while measuring; otherwise the room runs without clock reads.
    if (!measuring()) {
        room.run(left.first(n), right.first(n), pieces_);
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    room.run(left.first(n), right.first(n), pieces_);
    const auto spent = std::chrono::steady_clock::now() - start;
    call_room_ns_ += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count());
}

// A lone source's room, run on its own buffers: the room hears it at its room
// gain, and the hall gain applies after the room.
void LayerMix::hall_in_place(Hall& hall, float room_gain, std::span<float> left, std::span<float> right,
                             std::size_t n) {
    // Worked: room gain 0.5 with hall gain 0.25 scales by 2 before the room and by 0.25 after, so
    // the room hears the source at 2 and the output carries its room output at 0.25.
    if (room_gain != hall.gain) scale(left, right, n, room_gain / hall.gain);
    if (hall.room) run_room(*hall.room, left, right, n);
    scale(left, right, n, hall.gain);
}

void LayerMix::mix_sources(std::span<float> left, std::span<float> right, std::size_t n) {
    for (std::size_t h = 0; h < halls_.size(); ++h) {
        // Only flagged halls take input, so only their buffers are cleared.
        if (!flags_[h] || !halls_[h]) continue;
        std::fill_n(halls_[h]->input_left.begin(), n, 0.0f);
        std::fill_n(halls_[h]->input_right.begin(), n, 0.0f);
    }
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        const Source& s = sources_[i];
        const std::span<float> pl(pairs_[i].left), pr(pairs_[i].right);
        if (!s.route) {
            add_ramped(left, right, pl, pr, s.g0, s.g1, n);
            continue;
        }
        Hall& hall = hall_at(*s.route);
        if (!flags_[*s.route]) {
            hall_in_place(hall, s.room_gain, pl, pr, n);
            add_ramped(left, right, pl, pr, s.g0, s.g1, n);
            continue;
        }
        // Inputs are divided by the hall gain because hall_stage multiplies the room's output by
        // it.
        const float r = s.room_gain / hall.gain;
        const float p0 = s.crossfade ? 1.0f - s.w0 : 1.0f;
        const float p1 = s.crossfade ? 1.0f - s.w1 : 1.0f;
        // During a crossfade the current hall gets 1 - w of the source and the previous hall gets
        // w, ramping over the call.
        add_ramped(hall.input_left, hall.input_right, pl, pr, p0 * s.g0 * r, p1 * s.g1 * r, n);
        if (s.crossfade && s.previous < halls_.size() && halls_[s.previous]) {
            Hall& previous = *halls_[s.previous];
            const float rp = s.room_gain / previous.gain;
            add_ramped(previous.input_left, previous.input_right, pl, pr, s.w0 * s.g0 * rp, s.w1 * s.g1 * rp, n);
        }
    }
}

// Halls fed through their inputs, and the tails of halls nobody feeds.
void LayerMix::hall_stage(std::span<float> left, std::span<float> right, std::size_t n) {
    for (std::size_t h = 0; h < halls_.size(); ++h) {
        if (!halls_[h]) continue;
        Hall& hall = *halls_[h];
        // A hall no source feeds still runs on silence while its room is busy, so its tail rings
        // out.
        if (counts_[h] == 0) {
            if (!hall.room || !hall.room->busy()) continue;
            std::fill_n(hall.input_left.begin(), n, 0.0f);
            std::fill_n(hall.input_right.begin(), n, 0.0f);
        } else if (counts_[h] == 1 && !flags_[h]) {
            continue;  // done in place
        }
        if (hall.room) run_room(*hall.room, hall.input_left, hall.input_right, n);
        for (std::size_t j = 0; j < n; ++j) left[j] += hall.input_left[j] * hall.gain;
        for (std::size_t j = 0; j < n; ++j) right[j] += hall.input_right[j] * hall.gain;
    }
}

// Ringing layers go when their fade ends or their engine falls silent with
// nothing queued; halls go when nothing names them and their room is quiet.
// What goes is handed to the bin.
void LayerMix::clean_up() {
    bool gone = false;
    for (Ringing& r : ringing_) {
        // A ringing layer stays while its fade has frames left, unless its engine is idle with
        // nothing queued.
        if (r.fade_left != 0 && !(r.engine->idle() && r.queue.empty())) continue;
        dropped_gone_ += r.engine->dropped_notes();
        started_gone_ += r.engine->started_notes();
        // The engine goes to the bin; its counts were taken first so the totals keep them.
        throw_away(bin_, std::move(r.engine));
        gone = true;
    }
    // Erasing after the loop keeps the loop's references valid.
    if (gone) std::erase_if(ringing_, [](const Ringing& r) { return !r.engine; });
    for (std::size_t h = 0; h < halls_.size(); ++h) {
        if (!halls_[h]) continue;
        // A hall stays while a layer owns it or a ringing layer routes to it; a shared hall is
        // also its slot's own hall.
        const bool named =
            std::any_of(layers_.begin(), layers_.end(), [h](const auto& l) { return l && l->own_hall == h; }) ||
            std::any_of(ringing_.begin(), ringing_.end(), [h](const Ringing& r) { return r.hall == h; });
        if (!named && (!halls_[h]->room || !halls_[h]->room->busy())) throw_away(bin_, std::move(halls_[h]));
    }
}

void LayerMix::run(std::span<float> left, std::span<float> right, std::size_t n) {
    // In whole blocks every engine renders kBlock frames, so the output must hold a block even
    // when fewer frames are asked for.
    const std::size_t need = pieces_ ? n : kBlock;
    if (n > kBlock || left.size() < need || right.size() < need)
        fatal("layer mix: output buffers shorter than the frames asked for (index out of range)");
    if (n == 0) return;
    const FlushDenormals flush;

    // Events are delivered before position_ advances, since deliver_due measures offsets from the
    // call's start.
    const std::uint64_t end = position_ + n;
    for (auto& layer : layers_)
        if (layer && !layer->queue.empty()) deliver_due(*layer, end);
    for (auto& r : ringing_)
        if (!r.queue.empty()) deliver_due(r, end);
    position_ = end;

    plan(n);
    std::fill_n(left.begin(), n, 0.0f);
    std::fill_n(right.begin(), n, 0.0f);
    call_room_ns_ = 0;

    // A lone source without crossfade and without a flagged hall skips the separate-buffer mix.
    if (sources_.size() == 1 && !sources_[0].crossfade && !(sources_[0].route && flags_[*sources_[0].route])) {
        Source& s = sources_[0];
        // At unity gain the engine renders straight into the output and its room runs there in
        // place.
        if (s.g0 == 1.0f && s.g1 == 1.0f) {
            s.left = left.data();
            s.right = right.data();
            s.n = n;
            s.pieces = pieces_;
            render_job(&s);
            if (s.route) hall_in_place(hall_at(*s.route), s.room_gain, left, right, n);
        } else {
            // Guards the fallback buffer pair.
            if (pairs_.empty()) pairs_.push_back({std::vector<float>(kBlock), std::vector<float>(kBlock)});
            s.left = pairs_[0].left.data();
            s.right = pairs_[0].right.data();
            s.n = n;
            s.pieces = pieces_;
            render_job(&s);
            const std::span<float> pl(pairs_[0].left), pr(pairs_[0].right);
            if (s.route) hall_in_place(hall_at(*s.route), s.room_gain, pl, pr, n);
            add_ramped(left, right, pl, pr, s.g0, s.g1, n);
        }
    } else if (!sources_.empty()) {
        for (Source& s : sources_) {
            s.n = n;
            s.pieces = pieces_;
        }
        render_sources();
        mix_sources(left, right, n);
    }
    // Runs after mixing so flagged halls have their inputs, and also lets tails of halls no source
    // feeds ring on.
    hall_stage(left, right, n);

    last_room_ns_ = call_room_ns_;
    room_total_ns_ += call_room_ns_;
    // Cleaning up last uses the fades and idle states this call left behind.
    clean_up();
}

}  // namespace corvalune::stream
