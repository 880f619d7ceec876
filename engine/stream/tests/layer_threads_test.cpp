// The threads of the layer mix: the layer pool and its scopes, thread names,
// the sound-thread start hook, which thread renders which layer, and the same
// bits whatever the threads and however the sound is cut into pieces.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/stream/layer_pool.hpp"
#include "engine/params/params.hpp"
#include "engine/stream/layers.hpp"
#include "engine/stream/synth_engine.hpp"
#include "engine/stream/tests/layer_probe.hpp"
#include "engine/stream/threads.hpp"
#include "engine/util/tests/eventually.hpp"

using namespace corvalune;
using namespace corvalune::stream;
using layers::LayerPool;
using probe::Config;
using probe::Log;
using probe::Probe;

namespace {

// Sample rate of every mix built here; the 7.3 ms delay of the bit tests becomes a fractional
// frame count at this rate, so rounding is exercised too.
constexpr double kRate = 48000;

// The hook of this program, installed before anything starts a thread.
thread_local bool t_hooked = false;
// Counts hook calls from every thread, so a test can take the difference across a pool's lifetime.
std::atomic<int> g_hook_calls{0};
// Counts calls of the second hook; it must stay zero because the first installed hook wins.
std::atomic<int> g_other_calls{0};
// Marks the calling thread through the thread_local flag, so jobs and render calls can check later
// that their thread ran the hook at its start.
void record_hook() {
    t_hooked = true;
    ++g_hook_calls;
}
void other_hook() { ++g_other_calls; }
// The comma operator registers the hook while this file's globals are initialized, before any test
// or pool thread runs, and yields true so the tests can assert that the registration happened.
const bool kInstalled = (on_sound_thread_start(&record_hook), true);

// Taken during static initialization on the main thread; tests compare with it to tell
// calling-thread renders from pool renders.
const std::thread::id kMain = std::this_thread::get_id();

// Linux allows 16 bytes for a thread name, terminator included; the zeroed buffer gives an empty
// string if the call fills nothing.
std::string this_thread_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// What a render call saw of its thread.
struct Seen {
    // Copied inside the render call, so it names the thread that rendered the layer, not the
    // test's thread.
    std::thread::id thread;
    std::string name;
    // The rendering thread's t_hooked at the time of the call.
    bool hooked;
};

// The mutex is needed because layers rendered on different pool threads may record into one Watch
// at the same time, as in the pieces test that gives all three layers a single Watch.
struct Watch {
    std::mutex lock;
    std::vector<Seen> seen;
    // The closure keeps only `this`, so the Watch must outlive every mix whose probes call it.
    std::function<void()> record() {
        return [this] {
            std::lock_guard guard(lock);
            seen.push_back({std::this_thread::get_id(), this_thread_name(), t_hooked});
        };
    }
};

// The mix takes ownership of the probe and may drop it, so the caller keeps only the shared log,
// which survives that.
std::shared_ptr<Log> put(LayerMix& mix, std::size_t slot, Config config, LayerSettings settings = {},
                         std::optional<RoomHandOver> room = std::nullopt) {
    auto log = std::make_shared<Log>();
    mix.set(slot, std::make_unique<Probe>(std::move(config), log, std::move(room)), settings);
    return log;
}

// Linux-only: each entry of /proc/self/task is one thread, and its comm file holds the name the
// kernel keeps, without the trailing newline once read by getline.
std::set<std::string> thread_names_of_process() {
    std::set<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    return names;
}

}  // namespace

// ---- names, the hook and the pool --------------------------------------------------

TEST(ThreadName, CutToFifteenBytesKeepingTheIndex) {
    // Each case fits base, space and index into 15 bytes by cutting the base; "corvalune layer"
    // with index 12 needs three bytes for " 12" and is cut to 12 bytes, a base already ending in a
    // space gets no second one, and an empty base leaves only the digits.
    const struct {
        const char* base;
        std::size_t index;
        const char* name;
    } cases[] = {
        {"corvalune layer", 0, "corvalune lay 0"}, {"corvalune layer", 2, "corvalune lay 2"},
        {"corvalune layer", 12, "corvalune la 12"}, {"corvalune prefetch", 3, "corvalune pre 3"},
        {"short", 7, "short 7"},                    {"corvalune ", 10, "corvalune 10"},
        {"", 5, "5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thread_name(c.base, c.index), c.name);
        EXPECT_LE(thread_name(c.base, c.index).size(), 15u);
    }
}

TEST(SoundThreadHook, TheFirstHookStaysAndEveryPoolThreadCallsItFirst) {
    ASSERT_TRUE(kInstalled);
    on_sound_thread_start(&other_hook);  // too late: the first one stays
    // Snapshot taken after static initialization and earlier tests, so only this pool's threads
    // are counted.
    const int before = g_hook_calls;
    {
        // Two threads, hence the expected two hook calls once the pool is destroyed at the end of
        // the block.
        LayerPool pool(2);
        std::atomic<int> pool_runs{0}, unhooked{0};
        std::atomic<bool> go{false};
        // Scope jobs take a plain function and a void pointer, so the lambda captures nothing and
        // gets its counters through this struct.
        struct Job {
            std::atomic<int>* runs;
            std::atomic<int>* unhooked;
            std::atomic<bool>* go;
        } job{&pool_runs, &unhooked, &go};
        LayerPool::Scope scope(pool);
        // Six jobs for two threads; any job the scope runs on the calling thread returns at once,
        // since only pool threads must have run the hook.
        for (int i = 0; i < 6; ++i) {
            scope.spawn(
                [](void* arg) {
                    const Job& j = *static_cast<Job*>(arg);
                    if (std::this_thread::get_id() == kMain) return;
                    ++*j.runs;
                    if (!t_hooked) ++*j.unhooked;
                    // Hold the pool's threads until the caller has queued everything.
                    while (!j.go->load()) std::this_thread::yield();
                },
                &job);
        }
        // Set only after all six spawns, so pool threads that picked up jobs early keep spinning
        // instead of finishing.
        go = true;
        scope.wait();
        EXPECT_EQ(unhooked, 0);
    }
    // Destroying the pool at the end of the block ends its threads, so the count is final when
    // read here.
    EXPECT_EQ(g_hook_calls - before, 2);  // once per thread, at its start
    // The second registration had no effect, so its hook never ran on any thread.
    EXPECT_EQ(g_other_calls, 0);
}

TEST(LayerPool, ThreadsForTheProcessorCount) {
    // Pairs of processor count and pool size: up to two processors give one thread, three give
    // two, and from four on the pool stays at three.
    const std::pair<std::size_t, std::size_t> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {4, 3}, {8, 3}, {64, 3}};
    for (const auto& [processors, threads] : cases) EXPECT_EQ(layers::pool_threads(processors), threads) << processors;
}

TEST(LayerPool, TheProcessPoolIsBuiltOnceWithNamedHookedThreads) {
    // Asked twice, the function must give the same object, so the process builds one pool.
    LayerPool& pool = layers::layer_pool();
    EXPECT_EQ(&pool, &layers::layer_pool());
    const std::size_t n = layers::pool_threads(std::thread::hardware_concurrency());
    EXPECT_EQ(pool.threads(), n);
    const auto names = thread_names_of_process();
    // Names come from /proc, so this checks what the kernel holds, cut to 15 bytes by thread_name
    // exactly as the pool names them.
    for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(names.count(thread_name("corvalune layer", i))) << i;
    // No thread with index n, so the pool's indices run from 0 to n - 1.
    EXPECT_FALSE(names.count(thread_name("corvalune layer", n)));
}

TEST(LayerPool, AScopeRunsEveryJobOnceAndRaisesAFailureAfterAllHaveFinished) {
    // Width 0 means a pool with no threads, so every job must run on the caller during wait.
    for (const std::size_t width : {0, 1, 3}) {
        LayerPool pool(width);
        // Atomics cannot be moved, so the vector is sized once and never grows after pointers into
        // it are taken.
        std::vector<std::atomic<int>> runs(20);
        // Filled completely before any spawn, so the pointers handed to jobs stay valid; growing
        // it later could move the elements.
        std::vector<std::pair<LayerPool*, std::atomic<int>*>> args;
        for (auto& r : runs) args.emplace_back(&pool, &r);
        {
            LayerPool::Scope scope(pool);
            for (auto& a : args)
                scope.spawn([](void* p) { ++*static_cast<std::pair<LayerPool*, std::atomic<int>*>*>(p)->second; }, &a);
            scope.wait();
        }
        // Exactly one run per job, at every width, whether the caller or a pool thread ran it.
        for (const auto& r : runs) EXPECT_EQ(r, 1) << width;

        std::atomic<int> done{0};
        LayerPool::Scope scope(pool);
        // The failing job is queued first, so the five sleeping ones are still running or waiting
        // when it throws.
        scope.spawn([](void*) { throw std::runtime_error("job failed"); }, nullptr);
        for (int i = 0; i < 5; ++i)
            scope.spawn(
                [](void* d) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    ++*static_cast<std::atomic<int>*>(d);
                },
                &done);
        // wait rethrows the job's exception.
        EXPECT_THROW(scope.wait(), std::runtime_error) << width;
        // All five finished before wait threw, so a failure is raised only after every job of the
        // scope is done.
        EXPECT_EQ(done, 5) << width;
    }
}

TEST(LayerPool, ScopesOfTwoCallersShareOnePool) {
    // Two pool threads shared by two callers, each opening 200 scopes of three jobs.
    LayerPool pool(2);
    const auto work = [&pool](std::atomic<int>* count) {
        for (int round = 0; round < 200; ++round) {
            LayerPool::Scope scope(pool);
            for (int i = 0; i < 3; ++i) scope.spawn([](void* c) { ++*static_cast<std::atomic<int>*>(c); }, count);
            scope.wait();
        }
    };
    std::atomic<int> a{0}, b{0};
    std::thread other(work, &b);
    work(&a);
    other.join();
    // 200 rounds of 3 jobs give 600 per caller; each wait returns only after its own scope's jobs,
    // so no increment is lost or counted twice.
    EXPECT_EQ(a, 600);
    EXPECT_EQ(b, 600);
}

// ---- which thread renders which layer -----------------------------------------------------

TEST(LayerMixThreads, WholeBlocksGiveEveryLaterLayerANewHookedThreadEvenWhenSilent) {
    LayerMix mix(kRate);
    Watch w0, w1, w2;
    // Slots 0, 2 and 4; only slot 4 reports voices, yet the later two layers must still run off
    // the main thread in whole-block mode.
    put(mix, 0, {.voices = 0, .before_render = w0.record()});
    put(mix, 2, {.voices = 0, .before_render = w1.record()}, {.level = -3.0f});
    put(mix, 4, {.voices = 5, .before_render = w2.record()});
    // process takes exactly one block; the death test shows a shorter left buffer stops the
    // program.
    std::vector<float> left(kBlock), right(kBlock);
    for (int b = 0; b < 3; ++b) mix.process(left, right);
    for (int b = 0; b < 3; ++b) {
        // The first layer renders on the caller in each of the three blocks.
        EXPECT_EQ(w0.seen[b].thread, kMain);
        EXPECT_NE(w1.seen[b].thread, kMain);
        EXPECT_NE(w2.seen[b].thread, kMain);
        // Each later layer gets a thread of its own, never the same one as another layer in that
        // block.
        EXPECT_NE(w1.seen[b].thread, w2.seen[b].thread);
        EXPECT_TRUE(w1.seen[b].hooked);
        EXPECT_TRUE(w2.seen[b].hooked);
    }
}

TEST(LayerMixThreads, PiecesWithOneSoundingLayerStayOnTheCallingThread) {
    LayerMix mix(kRate);
    // Switched to pieces before the layers are set, so each one is asked as it arrives.
    mix.pieces();
    Watch w;
    put(mix, 0, {.voices = 0, .before_render = w.record()});
    put(mix, 1, {.voices = 4, .before_render = w.record()});
    put(mix, 2, {.voices = 0, .before_render = w.record()});
    std::vector<float> left(128), right(128);
    for (int p = 0; p < 4; ++p) mix.process_piece(left, right);
    // Four pieces of three layers: silent layers are rendered too, and all twelve calls record
    // into one Watch.
    ASSERT_EQ(w.seen.size(), 12u);
    for (const Seen& s : w.seen) EXPECT_EQ(s.thread, kMain);
}

TEST(LayerMixThreads, PiecesWithSeveralSoundingLayersRunTheLaterOnesOnThePool) {
    // The first sounding layer waits until the two later ones have rendered:
    // they can only have done so on the pool's threads, while it waits.
    LayerPool pool(3, "layer probe");
    LayerMix mix(kRate);
    mix.use_pool(pool);
    mix.pieces();
    // Counts the later layers that have rendered; the first sounding layer waits on it.
    std::atomic<int> met{0};
    Watch w0, w2, w3, silent;
    put(mix, 0, {.voices = 0, .before_render = silent.record()});
    // Slot 1 is the first sounding layer because slot 0 reports no voices; it spins until both
    // later layers have rendered, and the hang guard stops the wait if they never do.
    put(mix, 1, {.voices = 1, .before_render = [&] {
                     w0.record()();
                     const auto give_up = std::chrono::steady_clock::now() + test_support::kHangGuard;
                     while (met < 2 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
                 }});
    put(mix, 2, {.voices = 2, .before_render = [&] {
                     w2.record()();
                     ++met;
                 }});
    put(mix, 3, {.voices = 3, .before_render = [&] {
                     w3.record()();
                     ++met;
                 }});
    std::vector<float> left(200), right(200);
    mix.process_piece(left, right);
    // Both later layers rendered while the first was waiting on the caller, which only pool
    // threads could do.
    EXPECT_EQ(met, 2);
    EXPECT_EQ(w0.seen[0].thread, kMain);
    EXPECT_EQ(silent.seen[0].thread, kMain);
    for (const Watch* w : {&w2, &w3}) {
        EXPECT_NE(w->seen[0].thread, kMain);
        // rfind at position 0 checks that the name starts with the pool's base.
        EXPECT_EQ(w->seen[0].name.rfind("layer probe ", 0), 0u) << w->seen[0].name;
        EXPECT_TRUE(w->seen[0].hooked);
    }
}

TEST(LayerMixThreads, AFailingLayerReachesTheCaller) {
    {
        LayerMix mix(kRate);
        put(mix, 0, {});
        // The middle layer throws during a whole block, and the exception comes out of process.
        put(mix, 1, {.throws = true});
        put(mix, 2, {});
        std::vector<float> left(kBlock), right(kBlock);
        EXPECT_THROW(mix.process(left, right), std::runtime_error);
    }
    LayerPool pool(2);
    LayerMix mix(kRate);
    mix.use_pool(pool);
    mix.pieces();
    put(mix, 0, {.voices = 1});
    put(mix, 1, {.voices = 1});
    // In piece mode all three layers sound, so slot 2 renders on the pool and its failure must
    // cross back to the caller.
    put(mix, 2, {.voices = 1, .throws = true});
    std::vector<float> left(64), right(64);
    EXPECT_THROW(mix.process_piece(left, right), std::runtime_error);
}

// ---- the same bits whatever the threads ----------------------------------------------

namespace {

// An event for the whole mix at an absolute frame.
struct Cue {
    // Absolute frame from the start of the render; the loop turns it into an offset within the
    // current step.
    std::uint64_t frame;
    std::uint8_t channel;
    EventKind event;
};

struct Scene {
    bool rooms;  // real rooms, a shared hall, a level change and a replaced layer
};

// Three layers of probes whose sound follows the keys they hold.
void build(LayerMix& mix, const Scene& scene) {
    // Slots 0 and 2 share a hall only with rooms on, and the shared hall is slot 2's room; slot 4
    // never shares because its bit is outside the mask.
    mix.share_mask = scene.rooms ? 0b101 : 0;
    mix.share_slot = 2;
    const auto values = probe::room_values();
    // With rooms off every layer still hands over a key and a gain, but no Room, so the mix
    // applies the gain without a reverb.
    const auto room = [&](std::uint64_t seed, float gain) -> std::optional<RoomHandOver> {
        if (scene.rooms) return probe::real_room(values, kRate, seed, gain);
        return RoomHandOver{"dry", std::nullopt, gain};
    };
    // Listens on channels 0 and 1 at -2 dB; its probe signal grows with each key held.
    put(mix, 0, {.level = 0.3f, .pattern = true, .by_keys = true}, {.level = -2.0f, .channels = 0b011}, room(1, 0.5f));
    // The 7.3 ms delay is 350.4 frames at 48 kHz, so delayed events cross piece and block edges.
    put(mix, 2, {.level = 0.2f, .pattern = true, .by_keys = true},
        {.level = 1.5f, .delay = 7.3f, .channels = 0b010, .octave = 1}, room(2, 0.25f));
    // Only channel 2, an octave down, and no room at all, so this layer plays dry.
    put(mix, 4, {.level = 0.1f, .pattern = true, .by_keys = true}, {.level = -6.0f, .channels = 0b100, .octave = -1});
}

std::vector<Cue> cues(const Scene& scene) {
    std::vector<Cue> c;
    for (std::uint64_t i = 0; i < 40; ++i) {
        // Keys run from 30 to 99, so octave-shifted layers also get some keys off the keyboard.
        const auto key = static_cast<std::uint8_t>(30 + (i * 7) % 70);
        // A 997-frame spacing puts note starts at offsets that do not line up with 128-frame
        // pieces or whole blocks.
        const std::uint64_t at = 300 + i * 997;
        c.push_back({at, static_cast<std::uint8_t>(i % 3), EventKind::note_on(key, 90)});
        c.push_back({at + 2500 + (i % 5) * 300, static_cast<std::uint8_t>(i % 3), EventKind::note_off(key)});
    }
    // The sustain on channel 1 reaches slots 0 and 2, holding their keys between frames 9000 and
    // 21000.
    c.push_back({9000, 1, EventKind::sustain(127)});
    c.push_back({21000, 1, EventKind::sustain(0)});
    if (scene.rooms) c.push_back({15000, 1, EventKind::level_db(-4.0f)});
    // stable_sort keeps cues of equal frame in the order they were made.
    std::stable_sort(c.begin(), c.end(), [](const Cue& a, const Cue& b) { return a.frame < b.frame; });
    return c;
}

// Renders the scene in pieces of `piece` frames (0: whole blocks) and returns
// both channels one after the other. Slot 0 is replaced at frame 16384.
std::vector<float> render(const Scene& scene, std::size_t piece, LayerPool* pool) {
    LayerMix mix(kRate);
    if (pool) mix.use_pool(*pool);
    if (piece) mix.pieces();
    build(mix, scene);
    const auto list = cues(scene);
    // Whole blocks are kBlock frames, so both modes run over the same 64-block span.
    const std::size_t step = piece ? piece : kBlock;
    const std::uint64_t total = 64 * kBlock;
    std::vector<float> left(total), right(total);
    std::size_t next = 0;
    for (std::uint64_t at = 0; at < total; at += step) {
        // at is always a multiple of the step, and 16384 is a multiple of both 128 and the block
        // size, so the replacement happens at the same frame in both modes.
        if (scene.rooms && at == 16384)
            put(mix, 0, {.level = 0.25f, .pattern = true, .by_keys = true}, {.channels = 0b001},
                probe::real_room(probe::room_values(), kRate, 3, 0.5f));
        // Every cue due before the end of this step is handed over first, at its offset from the
        // step's start.
        for (; next < list.size() && list[next].frame < at + step; ++next)
            mix.event_on(list[next].frame - at, list[next].channel, list[next].event);
        if (piece) {
            mix.process_piece(std::span(left).subspan(at, step), std::span(right).subspan(at, step));
        } else {
            mix.process(std::span(left).subspan(at, step), std::span(right).subspan(at, step));
        }
    }
    // Left then right in one vector, so one comparison covers both channels.
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

}  // namespace

TEST(LayerMixBits, DryLayersGiveTheSameBitsInWholeBlocksAndInPiecesOnAnyPool) {
    const Scene scene{.rooms = false};
    const auto whole = render(scene, 0, nullptr);
    // The render must contain sound, or equal outputs would prove nothing.
    ASSERT_NE(std::count(whole.begin(), whole.end(), 0.0f), static_cast<std::ptrdiff_t>(whole.size()));
    for (const std::size_t width : {0, 1, 3}) {
        LayerPool pool(width);
        // Pieces of 128 frames and of a whole block must both equal the whole-block render bit for
        // bit, whatever the pool width.
        EXPECT_EQ(render(scene, 128, &pool), whole) << width;
        EXPECT_EQ(render(scene, kBlock, &pool), whole) << width;
    }
}

TEST(LayerMixBits, RoomsRampsAndRingingGiveTheSameBitsOnAnyPool) {
    const Scene scene{.rooms = true};
    // Two whole-block renders with seeded rooms must agree exactly, so rooms render
    // deterministically.
    EXPECT_EQ(render(scene, 0, nullptr), render(scene, 0, nullptr));
    // A pool without threads runs every layer on the caller, giving the reference the pooled
    // renders are compared with.
    LayerPool none(0);
    const auto alone = render(scene, 128, &none);
    for (const std::size_t width : {1, 3}) {
        LayerPool pool(width);
        EXPECT_EQ(render(scene, 128, &pool), alone) << width;
    }
}

// The same comparisons with real engines: layer_engines_test.cpp.

TEST(SoundThreadHook, EveryPrefetchWorkerCallsItWhenItStarts) {
    ASSERT_TRUE(kInstalled);
    const int before = g_hook_calls;
    {
        // The workers start with the engine, each calling the hook once.
        SynthEngine engine(params::preset("default").value(), 48000.0, QualityLevel::Draft, 5);
        const auto give_up = std::chrono::steady_clock::now() + test_support::kHangGuard;
        // Waits for four hook calls, bounded by the hang guard so a missing call fails the check
        // rather than hanging.
        while (g_hook_calls < before + 4 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Jobs call it no more.
        for (std::uint8_t k = 60; k < 70; ++k) engine.prefetch(k, 80);
        // Waits until collect() reports ten, so the prefetch jobs have run before the count is
        // checked.
        while (engine.ahead()->collect() < 10 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Exactly four: the workers called the hook at their start and none of the ten jobs did.
    EXPECT_EQ(g_hook_calls, before + 4);
}
