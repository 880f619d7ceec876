#include "engine/stream/offline.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "engine/util/number_text.hpp"
#include "engine/util/numeric.hpp"

namespace corvalune::stream {

namespace {

// What to reserve up front beyond the events: a minute of tail. Longer tails
// grow the channels as they play out.
constexpr double kReservedTailSeconds = 60.0;

std::uint64_t frame_of(double time, double rate) { return num::saturate<std::uint64_t>(std::round(rate * time)); }

// Announces the performance's note-ons ahead of the blocks they play in, so
// that the engine's prefetch workers build the notes while this thread
// renders. A note is built with the soft pedal as the engine holds it when
// the note is announced, so announcing waits at a soft-pedal event that puts
// the pedal down or up until it has been played; a note announced otherwise
// than it is played would only be built again on the spot.
class Herald {
public:
    explicit Herald(std::span<const Event> events) : events_(events) {}

    // Called before the events from `played` on are handed over, when the
    // engine has played every event before them.
    void announce(Engine& engine, const std::size_t played) {
        for (; seen_ < played; ++seen_) {
            if (events_[seen_].kind.kind == Kind::NoteOn) ++played_note_ons_;
        }
        for (; at_ < played; ++at_) {
            // Behind: the notes passed by were built on the spot.
            const EventKind& e = events_[at_].kind;
            if (e.kind == Kind::Soft) soft_down_ = e.value() >= 64;
            if (e.kind == Kind::NoteOn) ++announced_;
        }
        for (; at_ < events_.size() && announced_ < played_note_ons_ + kAnnouncedAhead; ++at_) {
            const Event& e = events_[at_];
            if (e.kind.kind == Kind::Soft) {
                const bool down = e.kind.value() >= 64;
                if (down != soft_down_) break;  // until it has been played
                soft_down_ = down;
                continue;
            }
            if (e.kind.kind != Kind::NoteOn) continue;
            engine.prefetch_on(e.channel, e.kind.key, e.kind.velocity);
            ++announced_;
        }
    }

private:
    std::span<const Event> events_;
    std::size_t at_ = 0;    // the next event to announce
    std::size_t seen_ = 0;  // the events counted into played_note_ons_
    std::uint64_t played_note_ons_ = 0;
    std::uint64_t announced_ = 0;  // note-ons announced or passed by
    bool soft_down_ = false;       // the soft pedal after the events before at_
};

// Offline, nothing waits on the work-stealing pool in real time: the engine
// may spread the independent convolvers of a block over it while it renders.
class Spread {
public:
    explicit Spread(Engine& engine) : engine_(engine) { engine_.spread(true); }
    ~Spread() { engine_.spread(false); }
    Spread(const Spread&) = delete;
    Spread& operator=(const Spread&) = delete;

private:
    Engine& engine_;
};

}  // namespace

std::uint64_t frame_limit(std::uint64_t bytes_per_frame) {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return (std::uint64_t{1} << 32) * kFrameBytes / bytes_per_frame;
    return static_cast<std::uint64_t>(pages) / 2 * static_cast<std::uint64_t>(page) / bytes_per_frame;
}

std::string too_long(std::uint64_t frames, double rate) {
    return "the render would be " + std::to_string(frames) + " frames long (" +
           num::format_plain(static_cast<double>(frames) / rate / 3600.0) +
           " hours), more than this machine's memory can hold";
}

Result<Channels> render_offline_watched(Engine& engine, std::span<const Event> events, const double rate,
                                        const double tail, std::vector<BlockCost>* costs,
                                        const Progress& progress) {
    const double t_last = events.empty() ? 0.0 : events.back().time;
    const std::uint64_t event_end = num::saturate<std::uint64_t>(std::ceil(rate * t_last));
    const std::uint64_t span = num::saturate<std::uint64_t>(std::ceil((t_last + tail) * rate));
    // A total that saturates has no usable length: render until the engine is
    // idle, within what memory holds.
    const std::uint64_t total = span == std::numeric_limits<std::uint64_t>::max() ? span : span + 1;
    const std::uint64_t limit = frame_limit();
    if (event_end > limit) return Error{too_long(event_end, rate)};

    const std::uint64_t reserve_tail = num::saturate<std::uint64_t>(kReservedTailSeconds * rate);
    const std::uint64_t reserve = std::min({total, event_end + reserve_tail, limit}) + kBlock;
    Channels out;
    out.left.reserve(reserve);
    out.right.reserve(reserve);
    std::vector<float> left(kBlock);
    std::vector<float> right(kBlock);

    using Clock = std::chrono::steady_clock;
    const double block_seconds = static_cast<double>(kBlock) / rate;
    std::size_t next = 0;
    std::uint64_t s = 0;
    Herald herald(events);
    const Spread spread(engine);
    while (true) {
        herald.announce(engine, next);
        std::uint32_t note_ons = 0;
        for (; next < events.size(); ++next) {
            const Event& e = events[next];
            const std::uint64_t frame = frame_of(e.time, rate);
            if (frame >= s + kBlock) break;
            engine.event_on(frame < s ? 0 : frame - s, e.channel, e.kind);
            if (e.kind.kind == Kind::NoteOn) ++note_ons;
        }

        const Clock::time_point start = costs ? Clock::now() : Clock::time_point{};
        engine.process(left, right);
        if (costs) {
            const auto elapsed = Clock::now() - start;
            const double seconds = elapsed.count() > 0 ? std::chrono::duration<double>(elapsed).count() : 0.0;
            costs->push_back({static_cast<float>(seconds / block_seconds), static_cast<std::uint16_t>(note_ons),
                              static_cast<std::uint16_t>(std::min<std::size_t>(engine.active_voices(), 65535))});
        }

        out.left.insert(out.left.end(), left.begin(), left.end());
        out.right.insert(out.right.end(), right.begin(), right.end());
        s += kBlock;

        if (next == events.size() && event_end < s && engine.idle()) break;
        if (!progress(num::min(1.0, static_cast<double>(s) / static_cast<double>(std::max<std::uint64_t>(event_end, 1)))))
            break;
        if (s >= total) break;
        if (s > limit) return Error{too_long(s, rate)};
    }

    const std::uint64_t keep = std::min<std::uint64_t>(total, out.left.size());
    out.left.resize(keep);
    out.right.resize(keep);
    return out;
}

Result<Channels> render_offline_timed(Engine& engine, std::span<const Event> events, const double rate,
                                      const double tail, std::vector<BlockCost>* costs) {
    return render_offline_watched(engine, events, rate, tail, costs, [](double) { return true; });
}

Rendered package(Channels channels, const double last_time, const std::size_t notes, const std::uint32_t rate) {
    const std::size_t length = channels.left.size();
    return render::finish_in_place(std::move(channels.left), std::move(channels.right), last_time, length, notes, 0,
                                   rate);
}

}  // namespace corvalune::stream
