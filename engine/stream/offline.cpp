#include "engine/stream/offline.hpp"

#include <unistd.h>

#include <oneapi/tbb/parallel_pipeline.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>

#include "engine/stream/measuring.hpp"
#include "engine/stream/render.hpp"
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

using Clock = std::chrono::steady_clock;

double seconds_since(const Clock::time_point start) {
    const auto elapsed = Clock::now() - start;
    return elapsed.count() > 0 ? std::chrono::duration<double>(elapsed).count() : 0.0;
}

std::uint16_t at_most_65535(const std::size_t n) { return static_cast<std::uint16_t>(std::min<std::size_t>(n, 65535)); }

// What the driver does after a block.
enum class After { go_on, stop, too_long };

// The frames a render steers by.
struct Course {
    std::uint64_t event_end = 0;  // the last event's frame, rounded up
    std::uint64_t total = 0;      // every event and the tail
    std::uint64_t limit = 0;      // what memory holds

    // After the block that ends at frame s: ends once every event is handed
    // over and the engine is idle past the last event's frame, when the
    // progress callback says so, at the total, and with an error past the
    // limit. idle is asked only when it counts.
    template <class Idle>
    After after(const std::uint64_t s, const bool all_handed, const Idle& idle, const Progress& progress) const {
        if (all_handed && event_end < s && idle()) return After::stop;
        const double done = static_cast<double>(s) / static_cast<double>(std::max<std::uint64_t>(event_end, 1));
        if (!progress(num::min(1.0, done))) return After::stop;
        if (s >= total) return After::stop;
        if (s > limit) return After::too_long;
        return After::go_on;
    }
};

// Hands on the frames of a render that finishing it keeps as they are: every
// frame before the last event's frame, and after it every frame up to an
// audible one, never past the total.
class Settling {
public:
    Settling(const Settled& to, const Course& course) : to_(to), course_(course) {}

    // After frames were appended to out.
    void after(const Channels& out) {
        if (!to_) return;
        const std::uint64_t made = out.left.size();
        for (std::uint64_t i = std::max(scanned_, course_.event_end); i < made; ++i) {
            if (render::audible(out.left[i], out.right[i])) heard_to_ = i + 1;
        }
        scanned_ = made;
        const std::uint64_t end = std::min(course_.total, std::max(std::min(made, course_.event_end), heard_to_));
        if (end <= settled_) return;
        const std::size_t n = static_cast<std::size_t>(end - settled_);
        to_(std::span(out.left).subspan(settled_, n), std::span(out.right).subspan(settled_, n));
        settled_ = end;
    }

private:
    const Settled& to_;
    const Course& course_;
    std::uint64_t scanned_ = 0;   // frames looked at for sound
    std::uint64_t heard_to_ = 0;  // one past the last audible frame after the last event's
    std::uint64_t settled_ = 0;   // frames handed on
};

// One offline render in progress: the events handed to the engine block by
// block, and the blocks gathered into the channels.
class Driver {
public:
    Driver(Engine& engine, std::span<const Event> events, double rate, const Course& course,
           std::vector<BlockCost>* costs, const Progress& progress, const Settled& settled)
        : engine_(engine), events_(events), rate_(rate), course_(course), costs_(costs), progress_(progress),
          herald_(events), settling_(settled, course) {}

    // Renders block after block on the calling thread.
    After in_turn() {
        std::uint64_t s = 0;
        while (true) {
            const std::uint16_t note_ons = hand_block(s);
            const Clock::time_point start = costs_ ? Clock::now() : Clock::time_point{};
            engine_.process(left_, right_);
            if (costs_) cost(seconds_since(start), note_ons, at_most_65535(engine_.active_voices()));
            keep(left_, right_);
            s += kBlock;
            const After next = course_.after(s, next_ == events_.size(), [this] { return engine_.idle(); }, progress_);
            if (next != After::go_on) return next;
        }
    }

    // Renders the engine's three stages overlapped across blocks on the
    // work-stealing pool: the voices of a block while the body of the block
    // before and the room of the block before that play out, and the block
    // before that kept and handed on. The blocks, and when the render ends,
    // are those of in_turn; the voices and the body may run past the end by
    // as many blocks as are in flight, unheard.
    After overlapped(Stages& stages) {
        // Enough blocks in flight that a stage slowed by a dense passage or a
        // block's heavier convolver work does not stall the others (5 tokens
        // ran a draft render about a tenth slower than 10 or 20 on 4 cores).
        constexpr std::size_t kInFlight = 16;
        struct Flight {
            std::unique_ptr<Stages::Slot> slot;
            std::vector<float> left = std::vector<float>(kBlock);
            std::vector<float> right = std::vector<float>(kBlock);
            std::uint64_t end = 0;  // the frame after the block
            bool all_handed = false;
            bool quiet = false;  // the voices' and the body's parts of the engine after the block
            bool heard = false;  // sounded before the render ended
            std::uint16_t note_ons = 0;
            std::uint16_t voices = 0;
            double seconds = 0.0;  // in the stages before the last
        };
        // The tokens in flight never exceed kInFlight, and a block leaves the
        // last stage before the block kInFlight later enters the first, so
        // block k may use flight k mod kInFlight.
        std::array<Flight, kInFlight> flights;
        for (Flight& f : flights) f.slot = stages.slot();
        std::atomic<bool> ended{false};
        std::uint64_t made = 0;
        After last = After::go_on;

        const auto timed = [this](double& seconds, const auto& run) {
            const Clock::time_point start = costs_ ? Clock::now() : Clock::time_point{};
            const bool quiet = run();
            if (costs_) seconds += seconds_since(start);
            return quiet;
        };
        const auto voices = [&](tbb::flow_control& control) -> Flight* {
            if (ended.load(std::memory_order_acquire) || made >= course_.total || made > course_.limit) {
                control.stop();
                return nullptr;
            }
            Flight& f = flights[(made / kBlock) % kInFlight];
            f.note_ons = hand_block(made);
            f.all_handed = next_ == events_.size();
            f.seconds = 0.0;
            f.quiet = timed(f.seconds, [&] { return stages.voices(*f.slot); });
            f.voices = at_most_65535(engine_.active_voices());
            made += kBlock;
            f.end = made;
            return &f;
        };
        const auto mix = [&](Flight* f) -> Flight* {
            if (ended.load(std::memory_order_acquire)) return f;  // past the end
            const bool quiet = timed(f->seconds, [&] { return stages.mix(*f->slot, f->left, f->right); });
            f->quiet = f->quiet && quiet;
            return f;
        };
        const auto room = [&](Flight* f) -> Flight* {
            f->heard = last == After::go_on;
            if (!f->heard) return f;  // past the end
            const bool quiet = timed(f->seconds, [&] { return stages.room(f->left, f->right); });
            if (costs_) cost(f->seconds, f->note_ons, f->voices);
            last = course_.after(f->end, f->all_handed, [&] { return f->quiet && quiet; }, progress_);
            if (last != After::go_on) ended.store(true, std::memory_order_release);
            return f;
        };
        const auto kept = [&](Flight* f) {
            if (f->heard) keep(f->left, f->right);
        };
        tbb::parallel_pipeline(kInFlight,
                               tbb::make_filter<void, Flight*>(tbb::filter_mode::serial_in_order, voices) &
                                   tbb::make_filter<Flight*, Flight*>(tbb::filter_mode::serial_in_order, mix) &
                                   tbb::make_filter<Flight*, Flight*>(tbb::filter_mode::serial_in_order, room) &
                                   tbb::make_filter<Flight*, void>(tbb::filter_mode::serial_in_order, kept));
        return last;
    }

    Channels out;

private:
    // Announces what comes and hands over the events of the block that starts
    // at frame s; returns the note-ons among them.
    std::uint16_t hand_block(const std::uint64_t s) {
        herald_.announce(engine_, next_);
        std::uint32_t note_ons = 0;
        for (; next_ < events_.size(); ++next_) {
            const Event& e = events_[next_];
            const std::uint64_t frame = frame_of(e.time, rate_);
            if (frame >= s + kBlock) break;
            engine_.event_on(frame < s ? 0 : frame - s, e.channel, e.kind);
            if (e.kind.kind == Kind::NoteOn) ++note_ons;
        }
        return static_cast<std::uint16_t>(note_ons);
    }

    void cost(const double seconds, const std::uint16_t note_ons, const std::uint16_t voices) {
        const double block_seconds = static_cast<double>(kBlock) / rate_;
        costs_->push_back({static_cast<float>(seconds / block_seconds), note_ons, voices});
    }

    void keep(const std::vector<float>& left, const std::vector<float>& right) {
        out.left.insert(out.left.end(), left.begin(), left.end());
        out.right.insert(out.right.end(), right.begin(), right.end());
        settling_.after(out);
    }

    Engine& engine_;
    std::span<const Event> events_;
    double rate_;
    const Course& course_;
    std::vector<BlockCost>* costs_;
    const Progress& progress_;
    Herald herald_;
    Settling settling_;
    std::size_t next_ = 0;  // the first event not handed over
    std::vector<float> left_ = std::vector<float>(kBlock);
    std::vector<float> right_ = std::vector<float>(kBlock);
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
                                        const Progress& progress, const Settled& settled) {
    const double t_last = events.empty() ? 0.0 : events.back().time;
    Course course;
    course.event_end = num::saturate<std::uint64_t>(std::ceil(rate * t_last));
    const std::uint64_t span = num::saturate<std::uint64_t>(std::ceil((t_last + tail) * rate));
    // A total that saturates has no usable length: render until the engine is
    // idle, within what memory holds.
    course.total = span == std::numeric_limits<std::uint64_t>::max() ? span : span + 1;
    course.limit = frame_limit();
    if (course.event_end > course.limit) return Error{too_long(course.event_end, rate)};

    const std::uint64_t reserve_tail = num::saturate<std::uint64_t>(kReservedTailSeconds * rate);
    const std::uint64_t reserve = std::min({course.total, course.event_end + reserve_tail, course.limit}) + kBlock;
    Driver driver(engine, events, rate, course, costs, progress, settled);
    driver.out.left.reserve(reserve);
    driver.out.right.reserve(reserve);

    const Spread spread(engine);
    // Timing the engine's parts needs whole blocks.
    Stages* const stages = measuring() ? nullptr : engine.stages();
    const After last = stages ? driver.overlapped(*stages) : driver.in_turn();
    if (last == After::too_long) return Error{too_long(driver.out.left.size(), rate)};

    Channels out = std::move(driver.out);
    const std::uint64_t keep = std::min<std::uint64_t>(course.total, out.left.size());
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
