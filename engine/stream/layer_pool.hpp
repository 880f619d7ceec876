#pragma once
// The pool on which a layer mix renders the pieces of a live performance when
// several of its engines sound at once: a few named threads, started on first
// use and kept for the life of the process, so that short pieces never pay for
// creating threads. Mixes of the whole process share it.
//
// Work comes in scopes: the caller spawns jobs into a scope, does its own share
// of the work, then waits in the scope. While it waits it takes back the
// scope's jobs that no pool thread has started yet, so a busy or narrow pool
// never leaves the caller idle. A job that throws has its failure raised
// again on the waiting thread once every job of the scope has finished.
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace corvalune::stream::layers {

class LayerPool {
public:
    using Job = void (*)(void* arg);

    // Starts `threads` threads named "{name} {i}" (cut to Linux's 15 bytes).
    // Each calls the sound-thread hook first. A pool of 0 threads leaves every
    // job to the waiting caller. A thread that cannot be started stops the
    // program.
    explicit LayerPool(std::size_t threads, std::string_view name = "corvalune layer");
    ~LayerPool();
    LayerPool(const LayerPool&) = delete;
    LayerPool& operator=(const LayerPool&) = delete;

    std::size_t threads() const { return workers_.size(); }

    class Scope {
    public:
        explicit Scope(LayerPool& pool) : pool_(pool) {}
        // Finishes the scope's jobs as wait does; a failure is then dropped.
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

        // Queues job(arg); arg must stay valid until wait returns.
        void spawn(Job job, void* arg);

        // Runs the scope's jobs that have not started, waits for the others
        // and raises the first failure.
        void wait();

    private:
        friend class LayerPool;
        void finish(std::unique_lock<std::mutex>& guard);
        LayerPool& pool_;
        std::size_t pending_ = 0;  // spawned and not finished; under the pool's lock
        std::exception_ptr failure_;
    };

private:
    struct Task {
        Job job;
        void* arg;
        Scope* scope;
    };

    void work();
    // Runs one task outside the lock and marks it done in its scope.
    void run(const Task& task);

    std::mutex lock_;
    std::condition_variable queued_;    // a task was queued, or the pool stops
    std::condition_variable finished_;  // some scope's last task finished
    std::vector<Task> queue_;           // oldest first; keeps its capacity
    std::vector<std::thread> workers_;
    bool stopping_ = false;
};

// Threads of the process's pool for a processor count: one for one or two
// processors, two for three, three for four or more. An unknown count (0)
// counts as two.
std::size_t pool_threads(std::size_t processors);

// The process's pool, built on first use with pool_threads of the logical
// processors, its threads named "corvalune layer {}"; never shut down.
LayerPool& layer_pool();

}  // namespace corvalune::stream::layers
