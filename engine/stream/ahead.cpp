/*
 * Runs the note prefetch: worker threads take jobs from one channel, build each note with the seed
 * of its serial and send it back on another. Meanwhile the engine's thread announces note-ons,
 * files the results by serial and picks them up at the note-on. A generation counter, bumped by
 * forget, lets the workers and keep discard anything asked for earlier. want_from and
 * drop_kept_before limit what is built and kept, and take discards any announcement whose serial
 * is below the one it is given.
 */
#include "engine/stream/ahead.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "engine/stream/measuring.hpp"
#include "engine/stream/threads.hpp"

namespace corvalune::stream::synth {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

Ahead::Ahead(std::shared_ptr<const VoiceMaker> maker, const std::uint64_t engine_seed)
    : maker_(std::move(maker)), engine_seed_(engine_seed) {
    workers_.reserve(kWorkers);
    for (std::size_t i = 0; i < kWorkers; ++i) {
        try {
            workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // Fewer workers build fewer notes ahead; the rest are built on the
            // spot.
        }
    }
}

Ahead::~Ahead() {
    // Closing the jobs first wakes idle workers with a false receive. Closing the results makes a
    // worker that finishes afterwards return instead of queueing, so each join waits for at most
    // one build.
    jobs_.close();
    results_.close();
    for (std::thread& w : workers_) w.join();
}

void Ahead::work() {
    // The workers start with their engine, which may be built before a live
    // player installs its hook: until one ran, each job looks again.
    bool hooked = sound_thread_started();
    Job job;
    while (jobs_.receive(job)) {
        if (!hooked) hooked = sound_thread_started();
        // Jobs queued before a forget, or for note-ons older than want_from allows, are dropped
        // unbuilt.
        if (job.generation != generation_.load() || job.note.serial < wanted_from_.load()) continue;
        const bool timing = measuring();
        const Clock::time_point t0 = timing ? Clock::now() : Clock::time_point{};
        const Announced& n = job.note;
        const std::uint64_t seed = note_seed(engine_seed_, n.serial);
        Built built{n.serial, job.generation, maker_->build(n.key, n.velocity, n.soft, seed)};
        if (timing) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
            if (ns > 0) worker_time_.fetch_add(static_cast<std::uint64_t>(ns));
        }
        // send fails only once results_ is closed, which happens in the destructor.
        if (!results_.send(std::move(built))) return;
    }
}

void Ahead::announce(const std::uint8_t key, const std::uint8_t velocity, const bool soft,
                     const std::uint64_t note_ons) {
    if (workers_.empty()) return;
    std::uint64_t serial = note_ons;
    // Serials continue after the last pending announcement: with note_ons 10 and the last
    // announced serial 12, this note gets 13.
    if (!announced_.empty() && announced_.back().serial + 1 > serial) serial = announced_.back().serial + 1;
    if (announced_.size() >= kMostAnnounced) return;
    const Announced note{key, velocity, soft, serial};
    // Only a job the workers accepted is remembered, so take never waits for a note no worker has.
    if (!jobs_.send(Job{note, generation_.load()})) return;
    announced_.push_back(note);
}

bool Ahead::ask(const Announced& note) {
    return !workers_.empty() && jobs_.send(Job{note, generation_.load()});
}

std::optional<ReadyNote> Ahead::ready(const std::uint64_t serial) {
    collect();
    auto node = kept_.extract(serial);
    if (!node) return std::nullopt;
    return std::move(node.mapped());
}

void Ahead::want_from(const std::uint64_t serial) {
    // keep_from_ is the engine thread's copy for drop_kept_before; wanted_from_ is the atomic the
    // workers read.
    keep_from_ = serial;
    wanted_from_.store(serial);
}

void Ahead::keep(Built built) {
    // A result stamped with an older generation was asked for before a forget.
    if (built.generation != generation_.load()) return;
    kept_.insert_or_assign(built.serial, std::move(built.note));
}

std::size_t Ahead::collect() {
    Built b;
    while (results_.try_receive(b)) keep(std::move(b));
    return kept_.size();
}

void Ahead::drop_kept_before(const std::uint64_t serial) {
    // keep_from_ starts at the largest value, so until want_from is called everything below the
    // asking serial goes. After want_from(5), a take for serial 9 keeps 5 to 8 for the note-ons
    // still waiting on them.
    kept_.erase(kept_.begin(), kept_.lower_bound(std::min(serial, keep_from_)));
}

Lookup Ahead::take(const std::uint64_t serial, const std::uint8_t key, const std::uint8_t velocity, const bool soft,
                   const std::chrono::nanoseconds wait) {
    while (!announced_.empty() && announced_.front().serial < serial) announced_.pop_front();
    if (announced_.empty() || announced_.front() != Announced{key, velocity, soft, serial}) {
        // Not announced as played: built on the spot. Results that came back
        // meanwhile are filed, and those of note-ons already past let go, so
        // a run of mismatches cannot pile results up.
        collect();
        drop_kept_before(serial);
        return {};
    }
    announced_.pop_front();
    // building is true even when await times out, since the job is still with the workers.
    return {await(serial, wait), true};
}

std::optional<ReadyNote> Ahead::await(const std::uint64_t serial, const std::chrono::nanoseconds wait) {
    const Clock::time_point deadline = Clock::now() + std::min<std::chrono::nanoseconds>(wait, kWait);
    std::optional<ReadyNote> found;
    const auto take_kept = [&] {
        if (auto node = kept_.extract(serial)) found = std::move(node.mapped());
    };
    while (true) {
        collect();
        take_kept();
        if (found) break;
        Built b;
        // A result for another serial is filed, and the loop checks again for this one.
        if (!results_.receive_until(b, deadline)) {
            take_kept();
            break;
        }
        keep(std::move(b));
    }
    drop_kept_before(serial);
    if (found) ++served_;
    return found;
}

void Ahead::forget() {
    // Bumping the generation makes workers skip queued jobs and keep discard results already in
    // flight.
    generation_.fetch_add(1);
    announced_.clear();
    kept_.clear();
}

}  // namespace corvalune::stream::synth
