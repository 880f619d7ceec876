// The block loop allocates nothing once its notes sound: blocks and pieces
// that carry pedals, channel levels and note-offs of held notes, in any offset
// order, take no memory from the heap. The global operator new is replaced
// here to count the allocations of the calling thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "engine/params/params.hpp"
#include "engine/stream/synth_engine.hpp"
#include "engine/stream/tests/paths.hpp"
#include "engine/stream/tests/prefetched.hpp"

namespace {

thread_local std::size_t t_allocations = 0;

// Both kept out of line: inlined, they trip false warnings of g++ 12 ("may
// be used uninitialized", "mismatched allocation function").
[[gnu::noinline]] void* counted(std::size_t size, std::size_t align) {
    ++t_allocations;
    const std::size_t n = size == 0 ? 1 : size;
    void* p = align <= alignof(std::max_align_t) ? std::malloc(n)
                                                 : std::aligned_alloc(align, (n + align - 1) / align * align);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* counted_or_null(std::size_t size, std::size_t align) noexcept {
    try {
        return counted(size, align);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }

}  // namespace

void* operator new(std::size_t size) { return counted(size, 0); }
void* operator new[](std::size_t size) { return counted(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return counted(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return counted(size, static_cast<std::size_t>(a)); }
// std::stable_sort takes its buffer through these.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_or_null(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_or_null(size, 0); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return counted_or_null(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return counted_or_null(size, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

using namespace corvalune;
using namespace corvalune::stream;
using corvalune::stream::test::PathScope;

namespace {

constexpr double kRate = 48000.0;

// The events of one block after the chord has started: pedals, channel
// levels and note-offs of held keys, queued out of offset order so that the
// loop has to order them.
std::vector<std::pair<std::size_t, EventKind>> block_events(std::size_t b) {
    switch (b) {
        case 0: return {{700, EventKind::sustain(127)}, {40, EventKind::soft(100)}, {40, EventKind::level_db(-3.0f)}};
        case 1: return {{900, EventKind::note_off(48)}, {100, EventKind::sostenuto(127)}, {100, EventKind::note_off(60)}};
        case 2: return {{512, EventKind::sustain(40)}, {5, EventKind::soft(0)}, {300, EventKind::sustain(90)}};
        case 3: return {{1023, EventKind::note_off(64)}, {0, EventKind::sostenuto(0)}, {600, EventKind::sustain(0)}};
        case 4: return {{200, EventKind::level_db(0.0f)}, {800, EventKind::note_off(67)}, {10, EventKind::sustain(127)}};
        default: return {{333, EventKind::note_off(72)}, {333, EventKind::sustain(0)}, {0, EventKind::level_db(-1.0f)}};
    }
}

const std::uint8_t kChord[] = {36, 48, 55, 60, 64, 67, 72, 79, 84};

// One round on an engine without notes: the chord struck twice per key (so
// that the note-offs below find their keys still held), six event blocks or
// pieces, then every key and pedal let go and blocks until the notes and the
// strings they set ringing are gone.
// Returns the allocations of the event blocks, events queued and run.
std::size_t play_round(SynthEngine& e, bool pieces) {
    std::vector<float> l(kBlock), r(kBlock);
    for (const std::uint8_t k : kChord) {
        e.event(k, EventKind::note_on(k, 96));
        e.event(k + 500u, EventKind::note_on(k, 70));
    }
    for (int b = 0; b < 4; ++b) e.process(l, r);

    const std::size_t lengths[] = {1024, 256, 1, 700, 128, 1024};
    std::size_t counted = 0;
    for (std::size_t b = 0; b < 6; ++b) {
        const std::vector<std::pair<std::size_t, EventKind>> events = block_events(b);
        const std::size_t n = pieces ? lengths[b] : kBlock;
        const std::size_t before = t_allocations;
        for (const auto& [offset, kind] : events) e.event(offset, kind);
        if (pieces) {
            e.process_piece(std::span<float>(l).first(n), std::span<float>(r).first(n));
        } else {
            e.process(l, r);
        }
        counted += t_allocations - before;
    }

    for (const std::uint8_t k : kChord) {
        e.event(0, EventKind::note_off(k));
        e.event(0, EventKind::note_off(k));
    }
    for (const EventKind pedal : {EventKind::sustain(0), EventKind::sostenuto(0), EventKind::soft(0)}) e.event(0, pedal);
    // The next round starts with no voice and no ringing string; the body
    // and the room may still ring out, their buffers are fixed.
    const synth::Kernel& k = e.kernel();
    const auto quiet = [&k] { return k.voices.empty() && (!k.bank || k.bank->size() == 0); };
    for (int b = 0; b < 20000 && !quiet(); ++b) {
        if (pieces) {
            e.process_piece(l, r);
        } else {
            e.process(l, r);
        }
    }
    EXPECT_TRUE(quiet());
    return counted;
}

// The kernel's working lists (landing ramps, the strings bank's lists) grow
// to what the busiest block needs and are kept: the second of two like rounds
// is the steady state.
std::size_t steady_allocations(const Params& p, QualityLevel q, bool pieces) {
    SynthEngine e(p, kRate, q, 3);
    (void)play_round(e, pieces);
    return play_round(e, pieces);
}

TEST(SynthEngineRunAllocations, BlocksAndPiecesWithPedalsLevelsAndNoteOffsAllocateNothing) {
    // At Final quality the sustain pedal going down over sounding notes
    // washes the strings (the rebuilt resonance, on in the default preset):
    // the wash's lists and the strings bank keep what they grew to.
    const Params plain = params::preset("default").value();
    for (const bool vector : test::paths())
        for (const QualityLevel q : {QualityLevel::Draft, QualityLevel::Regular, QualityLevel::Final})
            for (const bool pieces : {false, true}) {
                const PathScope scope(vector);
                EXPECT_EQ(steady_allocations(plain, q, pieces), 0u)
                    << quality_name(q) << (pieces ? " pieces" : " blocks") << " on the " << test::path_name(vector)
                    << " path";
            }
}

TEST(SynthEngineRunAllocations, ASustainPressAtFinalWashesTheStringsWithoutAllocating) {
    // Guards the test above: the press there does wash. A chord struck with
    // the pedal up, then the pedal pressed in the second round's block,
    // offline and in real time (as the live player and the plug-in play).
    for (const bool real_time : {false, true}) {
        SCOPED_TRACE(real_time ? "in real time" : "offline");
        SynthEngine e(params::preset("default").value(), kRate, QualityLevel::Final, 3);
        e.real_time(real_time);
        ASSERT_TRUE(e.kernel().bank.has_value());
        std::vector<float> l(kBlock), r(kBlock);
        std::size_t washed = 0;
        std::size_t counted = 0;
        for (int round = 0; round < 2; ++round) {
            // Announced and built ahead, as the live player does, so that in
            // real time every note starts in its block however slow the
            // machine is.
            for (const std::uint8_t k : kChord) e.prefetch(k, 100);
            ASSERT_TRUE(test::wait_kept(e, std::size(kChord)));
            for (const std::uint8_t k : kChord) e.event(0, EventKind::note_on(k, 100));
            for (int b = 0; b < 8; ++b) e.process(l, r);
            ASSERT_EQ(e.kernel().voices.size(), std::size(kChord));
            const std::size_t strings = e.kernel().bank->size();
            const std::size_t before = t_allocations;
            e.event(300, EventKind::sustain(127));
            e.process(l, r);
            counted = t_allocations - before;
            washed = e.kernel().bank->size() - std::min(strings, e.kernel().bank->size());
            for (const std::uint8_t k : kChord) e.event(0, EventKind::note_off(k));
            e.event(0, EventKind::sustain(0));
            const synth::Kernel& kernel = e.kernel();
            for (int b = 0; b < 20000 && !(kernel.voices.empty() && kernel.bank->size() == 0); ++b) e.process(l, r);
        }
        EXPECT_GT(washed, 100u);
        EXPECT_EQ(counted, 0u);
    }
}

TEST(SynthEngineRunAllocations, ABurstOfTwoBlocksWorthOfEventsAllocatesNothing) {
    // The most a live player hands an engine before it renders: one event a
    // frame for a block and more, in real time.
    for (const bool real_time : {false, true}) {
        SynthEngine e(params::preset("default").value(), kRate, QualityLevel::Regular, 3);
        e.real_time(real_time);
        std::vector<float> l(kBlock), r(kBlock);
        for (const std::uint8_t k : kChord) e.event(0, EventKind::note_on(k, 96));
        for (int b = 0; b < 4; ++b) e.process(l, r);

        const std::size_t before = t_allocations;
        for (std::size_t i = 0; i < 2 * kBlock + 256; ++i) {
            const auto v = static_cast<std::uint8_t>(i % 128);
            const std::size_t offset = (i * 37) % kBlock;
            switch (i % 4) {
                case 0: e.event(offset, EventKind::sustain(v)); break;
                case 1: e.event(offset, EventKind::level_db(-static_cast<float>(i % 7))); break;
                case 2: e.event(offset, EventKind::note_off(static_cast<std::uint8_t>(21 + i % 88))); break;
                default: e.event(offset, EventKind::sostenuto(v)); break;
            }
        }
        e.process(l, r);
        EXPECT_EQ(t_allocations - before, 0u) << (real_time ? "in real time" : "offline");
    }
}

TEST(SynthEngineRunAllocations, TheCounterSeesAnAllocation) {
    // Guards the test above: a counter that missed allocations would pass it.
    const std::size_t before = t_allocations;
    {
        std::vector<int> v(64);
        asm volatile("" : : "g"(v.data()) : "memory");
    }
    EXPECT_EQ(t_allocations - before, 1u);
}

}  // namespace
