#pragma once
// Note prefetch: building a note (`Model::note`) and its voice is the
// costliest part of a note-on, too costly for the audio thread when many
// notes start in one block. A caller that knows a note-on is coming announces
// it; four workers build the note and make its voice (`VoiceMaker`) in the
// background, and the note-on picks the ready voice up, waiting at most
// 1.5 ms for it, or builds it itself. Both use the seed of the note's serial
// number and the same steps, so a prefetched voice is bit for bit the one the
// engine would have made: prefetching changes timing, never the sound.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/stream/note_voice.hpp"

namespace corvalune::stream::synth {

// An unbounded queue between threads. Closing it wakes every waiter, drops
// what is still queued and makes later sends fail.
template <class T>
class Channel {
public:
    bool send(T value) {
        {
            const std::lock_guard lock(mutex_);
            if (closed_) return false;
            queue_.push_back(std::move(value));
        }
        ready_.notify_one();
        return true;
    }

    // Waits for a value; false once the channel is closed.
    bool receive(T& out) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        return pop(out);
    }

    bool try_receive(T& out) {
        const std::lock_guard lock(mutex_);
        return pop(out);
    }

    // Waits for a value until the deadline; false on timeout or when closed.
    bool receive_until(T& out, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        ready_.wait_until(lock, deadline, [&] { return closed_ || !queue_.empty(); });
        return pop(out);
    }

    void close() {
        {
            const std::lock_guard lock(mutex_);
            closed_ = true;
            queue_.clear();
        }
        ready_.notify_all();
    }

private:
    bool pop(T& out) {
        if (closed_ || queue_.empty()) return false;
        out = std::move(queue_.front());
        queue_.pop_front();
        return true;
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> queue_;
    bool closed_ = false;
};

// A note-on the workers were asked for.
struct Announced {
    std::uint8_t key = 0;
    std::uint8_t velocity = 0;
    bool soft = false;
    std::uint64_t serial = 0;
    bool operator==(const Announced&) const = default;
};

struct Job {
    Announced note;
    std::uint64_t generation = 0;
};

// What a note-on found: the note when it came in time, and whether the
// workers have its job (it was announced as played), so that a note-on that
// goes on without it need not ask again.
struct Lookup {
    std::optional<ReadyNote> note;
    bool building = false;
};

// A finished note on its way back.
struct Built {
    std::uint64_t serial = 0;
    std::uint64_t generation = 0;
    ReadyNote note;
};

// The seed of the note with serial s: engine seed x the 64-bit FNV prime + s,
// wrapping. The engine's own note building uses it too.
constexpr std::uint64_t note_seed(std::uint64_t engine_seed, std::uint64_t serial) {
    return engine_seed * 0x100000001b3ULL + serial;
}

// The prefetch state of one engine, made with the engine. The
// workers end when it goes: its destructor closes the job channel and joins
// them, waiting for at most the notes they are building, so no worker
// outlives its engine. Everything but the channels and the atomics is
// touched by the engine's thread alone.
class Ahead {
public:
    static constexpr std::size_t kWorkers = 4;
    static constexpr std::size_t kMostAnnounced = 128;
    static constexpr std::chrono::microseconds kWait{1500};

    // Starts the workers; a worker that cannot be started is left out, and
    // with none the announcements are ignored.
    Ahead(std::shared_ptr<const VoiceMaker> maker, std::uint64_t engine_seed);
    ~Ahead();
    Ahead(const Ahead&) = delete;
    Ahead& operator=(const Ahead&) = delete;

    // Announces the note-on that follows the engine's `note_ons` note-ons and
    // every note already announced. Ignored with 128 announcements pending.
    void announce(std::uint8_t key, std::uint8_t velocity, bool soft, std::uint64_t note_ons);

    // The note for the note-on with serial s, when it was announced as such
    // and its note arrives within `wait` (1.5 ms at most); none otherwise
    // (build it, or wait for it with `ready`).
    Lookup take(std::uint64_t serial, std::uint8_t key, std::uint8_t velocity, bool soft,
                std::chrono::nanoseconds wait = kWait);

    // The second half of take, for a note-on already looked up: waits for the
    // note of serial s until its result arrives or `wait` (1.5 ms at most)
    // passes.
    std::optional<ReadyNote> await(std::uint64_t serial, std::chrono::nanoseconds wait);

    // Asks the workers for a note that was not announced, for a note-on that
    // will wait for it rather than build it. False when no worker can take it.
    bool ask(const Announced& note);

    // The note of serial s if it has been built, without waiting.
    std::optional<ReadyNote> ready(std::uint64_t serial);

    // Real-time rendering: only notes from this serial on are still wanted
    // (those waiting for their build among them). The workers skip the jobs of
    // older ones, and their results are let go. Until it is first called
    // every job is built and results are kept up to the note-on that asks.
    void want_from(std::uint64_t serial);

    // Files a result under its serial when it is of the current generation.
    void keep(Built built);

    // Drops every announcement and every result in flight or kept.
    void forget();

    // Files every result that has arrived without waiting; returns how many
    // results are kept for note-ons to come.
    std::size_t collect();

    // Note-ons served from prefetched results.
    std::uint64_t served() const { return served_; }
    // The workers' build time since the last call (only while timing is on).
    std::uint64_t take_worker_time() { return worker_time_.exchange(0); }

    std::size_t pending() const { return announced_.size(); }
    std::size_t workers() const { return workers_.size(); }
    std::uint64_t generation() const { return generation_.load(); }

private:
    void work();
    // Kept results of earlier note-ons are worth nothing any more.
    void drop_kept_before(std::uint64_t serial);

    std::shared_ptr<const VoiceMaker> maker_;
    std::uint64_t engine_seed_;
    Channel<Job> jobs_;
    Channel<Built> results_;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::uint64_t> worker_time_{0};
    std::atomic<std::uint64_t> wanted_from_{0};
    std::uint64_t keep_from_ = ~std::uint64_t{0};
    std::deque<Announced> announced_;
    std::map<std::uint64_t, ReadyNote> kept_;
    std::uint64_t served_ = 0;
    std::vector<std::thread> workers_;
};

}  // namespace corvalune::stream::synth
