/*
 * Runs batches of jobs on a fixed set of worker threads that share one mutex-guarded queue of
 * tasks, each tagged with the Scope that spawned it. Workers take the oldest task, run it without
 * the lock, then, under the lock, record the first failure in the task's scope and count it done.
 * A waiting caller pulls its own scope's unstarted tasks out of the queue and runs them itself,
 * then sleeps until the scope's pending count reaches zero. The Scope destructor does the same
 * draining, so no queued task is left pointing at a dead Scope.
 */
#include "engine/stream/layer_pool.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "engine/stream/threads.hpp"
#include "engine/util/fatal.hpp"

namespace corvalune::stream::layers {

LayerPool::LayerPool(std::size_t threads, std::string_view name) {
    queue_.reserve(8);
    workers_.reserve(threads);
    try {
        for (std::size_t i = 0; i < threads; ++i) {
            workers_.emplace_back([this] { work(); });
            name_thread(workers_.back(), name, i);
        }
    } catch (const std::system_error&) {
        fatal("the layers' threads");
    }
}

LayerPool::~LayerPool() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    queued_.notify_all();
    for (auto& w : workers_) w.join();
}

void LayerPool::work() {
    sound_thread_started();
    std::unique_lock guard(lock_);
    for (;;) {
        queued_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
        // The predicate has passed, so an empty queue here means stopping_ was set; tasks still
        // queued at shutdown are run before the worker returns.
        if (queue_.empty()) return;
        const Task task = queue_.front();
        // Erasing the front shifts the rest down but keeps the vector's capacity, so queueing
        // later allocates nothing until more than the reserved tasks wait.
        queue_.erase(queue_.begin());
        guard.unlock();
        run(task);
        guard.lock();
    }
}

void LayerPool::run(const Task& task) {
    std::exception_ptr failure;
    try {
        task.job(task.arg);
    } catch (...) {
        failure = std::current_exception();
    }
    std::lock_guard guard(lock_);
    Scope& scope = *task.scope;
    // Only the first failure is kept; later ones from the same scope are dropped.
    if (failure && !scope.failure_) scope.failure_ = failure;
    // Notified under the lock: the waiting caller may end the scope as soon as
    // it can take the lock again.
    if (--scope.pending_ == 0) finished_.notify_all();
}

void LayerPool::Scope::spawn(Job job, void* arg) {
    {
        std::lock_guard guard(pool_.lock_);
        pool_.queue_.push_back({job, arg, this});
        ++pending_;
    }
    pool_.queued_.notify_one();
}

void LayerPool::Scope::finish(std::unique_lock<std::mutex>& guard) {
    for (;;) {
        // Only this scope's tasks are taken back; other scopes' tasks stay queued for the workers.
        const auto mine = std::find_if(pool_.queue_.begin(), pool_.queue_.end(),
                                       [this](const Task& t) { return t.scope == this; });
        if (mine == pool_.queue_.end()) break;
        const Task task = *mine;
        pool_.queue_.erase(mine);
        guard.unlock();
        pool_.run(task);
        guard.lock();
    }
    // Tasks a worker already took are still counted in pending_, so this waits for them.
    pool_.finished_.wait(guard, [this] { return pending_ == 0; });
}

void LayerPool::Scope::wait() {
    std::unique_lock guard(pool_.lock_);
    finish(guard);
    if (failure_) {
        // Clearing failure_ keeps a second wait from raising the same failure again.
        const std::exception_ptr failure = std::exchange(failure_, nullptr);
        guard.unlock();
        std::rethrow_exception(failure);
    }
}

LayerPool::Scope::~Scope() {
    std::unique_lock guard(pool_.lock_);
    finish(guard);
}

std::size_t pool_threads(std::size_t processors) {
    const std::size_t p = processors == 0 ? 2 : processors;
    // Worked: 8 processors give min(max(7, 1), 3) = 3; 3 give 2; 2 give 1; 1 gives max(0, 1) = 1;
    // 0 becomes 2, giving 1.
    return std::min<std::size_t>(std::max<std::size_t>(p - 1, 1), 3);
}

LayerPool& layer_pool() {
    // Never destroyed: its threads may still wait on it while the process ends.
    static LayerPool* const pool = new LayerPool(pool_threads(std::thread::hardware_concurrency()));
    return *pool;
}

}  // namespace corvalune::stream::layers
