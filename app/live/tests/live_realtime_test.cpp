// The audio thread of a hosted player neither allocates, frees, starts nor
// joins a thread: not for held notes, pedals, controllers, note-offs and
// channel levels, not when the window changes the room's layer, not when an
// engine is swapped for another, and not when the old ones ring out and go.
// Operator new and delete and pthread_create and pthread_join are replaced
// here by versions that count the calls made while the test's thread is
// rendering (the "audio thread"); what other threads do is not counted.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "app/live/player.hpp"
#include "app/live/tests/no_rt.hpp"
#include "engine/params/params.hpp"
#include "engine/stream/layers.hpp"
#include "engine/stream/synth_engine.hpp"
#include "engine/util/tests/eventually.hpp"

using namespace corvalune;
using namespace corvalune::live;
using stream::EventKind;
using test_support::eventually;

// The replaced operators below hand out malloc's memory and give it back to
// free, which the compiler, seeing new and free meet once inlined, takes for
// a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

thread_local bool rendering = false;
thread_local std::size_t allocations = 0;
thread_local std::size_t frees = 0;
std::atomic<std::size_t> threads_started{0};
std::atomic<std::size_t> threads_joined{0};

void* counted_new(std::size_t size, std::size_t alignment = 0) {
    if (rendering) ++allocations;
    if (size == 0) size = 1;
    if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
    return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

void counted_delete(void* p) {
    if (p && rendering) ++frees;
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
    if (void* p = counted_new(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, std::align_val_t a) {
    if (void* p = counted_new(size, static_cast<std::size_t>(a))) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t a) { return operator new(size, a); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_new(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_new(size); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return counted_new(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return counted_new(size, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_delete(p); }

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*), void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (rendering) threads_started.fetch_add(1);
    return real(thread, attr, body, arg);
}

extern "C" int pthread_join(pthread_t thread, void** result) {
    using Join = int (*)(pthread_t, void**);
    static const auto real = reinterpret_cast<Join>(dlsym(RTLD_NEXT, "pthread_join"));
    if (rendering) threads_joined.fetch_add(1);
    return real(thread, result);
}

namespace {

constexpr double kRate = 48000;

// A layer engine that plays nothing and allocates nothing, gives up a room
// (none, as with the reverb off) so that the mix keeps a hall for it, falls
// idle when told, and notes on which thread it was destroyed.
struct Gone {
    std::atomic<bool> gone{false};
    std::atomic<bool> on_audio_thread{false};
};

class Quiet final : public stream::Engine {
public:
    explicit Quiet(std::shared_ptr<Gone> gone, const char* room = "quiet room") : gone_(std::move(gone)), room_(room) {}
    ~Quiet() override {
        gone_->on_audio_thread.store(rendering);
        gone_->gone.store(true);
    }
    void event(std::size_t, EventKind) override {}
    void process(std::span<float> l, std::span<float> r) override { play(l, r, stream::kBlock); }
    bool pieces() override { return true; }
    void process_piece(std::span<float> l, std::span<float> r) override { play(l, r, l.size()); }
    bool idle() const override { return true; }
    std::size_t active_voices() const override { return 0; }
    void prefetch(std::uint8_t, std::uint8_t) override {}
    stream::Parts take_parts() override { return {}; }
    stream::Parts last_piece() const override { return {}; }
    std::optional<stream::RoomHandOver> take_room() override {
        return stream::RoomHandOver{room_, std::nullopt, 1.0f};
    }

private:
    static void play(std::span<float> l, std::span<float> r, std::size_t n) {
        std::fill_n(l.begin(), n, 0.0f);
        std::fill_n(r.begin(), n, 0.0f);
    }
    std::shared_ptr<Gone> gone_;
    const char* room_;
};

std::unique_ptr<stream::LayerMix> mix_of(std::unique_ptr<stream::Engine> engine) {
    auto mix = std::make_unique<stream::LayerMix>(kRate);
    mix->set(0, std::move(engine), {});
    return mix;
}

// The window's room change: the engine made ready off the audio thread, then
// put into layer 0 by an action the render side runs.
void change_room(Player& p, std::unique_ptr<stream::Engine> engine) {
    stream::layers::Incoming in = stream::layers::incoming(std::move(engine));
    p.commands.send(Cmd{Cmd::Run{Action([in = std::move(in)](stream::LayerMix& mix) mutable {
        mix.set(0, std::move(in), stream::LayerSettings{0.0f, 0.0f, 0xFFFF, 0});
    })}});
}

void swap_engine(Player& p, std::unique_ptr<stream::Engine> engine) {
    p.commands.send(Cmd{Cmd::Replace{std::move(engine)}});
}

// The host's audio thread: events at offsets in the block, then the block.
struct AudioThread {
    HostRender& host;
    std::vector<float> left = std::vector<float>(256), right = std::vector<float>(256);

    template <class Events>
    void block(Events events) {
        rendering = true;
        events(host);
        host.render(left, right);
        rendering = false;
    }
    void blocks(int count) {
        for (int i = 0; i < count; ++i) block([](HostRender&) {});
    }
};

}  // namespace

TEST(AudioThread, AllocatesAndFreesNothingForEventsALayerChangeAndAnEngineSwap) {
    auto first = std::make_shared<Gone>(), second = std::make_shared<Gone>(), third = std::make_shared<Gone>();
    auto started = Player::start(mix_of(std::make_unique<Quiet>(first)), 0.01, kHostOutput, kRate);
    ASSERT_TRUE(started.ok()) << started.error();
    Player& p = **started;
    auto host = p.take_host();
    AudioThread audio{*host};
    audio.blocks(4);  // anything a first block does once, done before counting
    allocations = frees = 0;

    // Held notes, then the pedals, controllers, channel levels and note-offs
    // that a performance sends, from the host and through the player's
    // channel alike.
    audio.block([](HostRender& h) {
        for (std::uint8_t k = 48; k < 60; ++k) h.event(k, 0, EventKind::note_on(k, 80));
    });
    for (int i = 0; i < 8; ++i) {
        p.events.send({p.clock->position() + p.delay, 1, EventKind::sustain(static_cast<std::uint8_t>(i * 16))});
        p.events.send({p.clock->position() + p.delay, 2, EventKind::level_db(-3.0f * static_cast<float>(i))});
        audio.block([i](HostRender& h) {
            h.event(3, 0, EventKind::soft(i % 2 ? 127 : 0));
            h.event(9, 0, EventKind::sostenuto(i % 2 ? 0 : 127));
            h.event(12, 0, EventKind::note_off(static_cast<std::uint8_t>(48 + i)));
        });
    }
    // The room changes: the first engine rings out as a layer and goes,
    // its hall with it.
    change_room(p, std::make_unique<Quiet>(second, "another room"));
    audio.blocks(8);
    EXPECT_TRUE(eventually([&] { return first->gone.load(); }));
    // The engine is swapped: the old mix rings out and goes.
    swap_engine(p, mix_of(std::make_unique<Quiet>(third)));
    audio.blocks(8);
    EXPECT_TRUE(eventually([&] { return second->gone.load(); }));

    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(frees, 0u);
    EXPECT_FALSE(first->on_audio_thread.load());
    EXPECT_FALSE(second->on_audio_thread.load());
    EXPECT_FALSE(third->gone.load());
}

TEST(AudioThread, StartsAndJoinsNoThreadAtTheFirstNoteALayerChangeOrAnEngineSwap) {
    const auto piano = [](std::uint64_t seed) {
        return std::make_unique<stream::SynthEngine>(params::preset("default").value(), kRate,
                                                     QualityLevel::Draft, seed);
    };
    auto started = Player::start(mix_of(piano(1)), 0.01, kHostOutput, kRate);
    ASSERT_TRUE(started.ok()) << started.error();
    Player& p = **started;
    auto host = p.take_host();
    AudioThread audio{*host};

    // The first note-ons are announced (prefetched) and played; two layers
    // then sound at once for the first time.
    audio.block([](HostRender& h) {
        h.event(0, 0, EventKind::sustain(127));
        for (std::uint8_t k = 60; k < 64; ++k) h.event(k, 0, EventKind::note_on(k, 90));
    });
    audio.blocks(40);
    // The room's old piano rings out as a layer for six seconds, then goes
    // (joining its prefetch workers); so does the mix swapped out after it.
    const int ring_out = static_cast<int>(7.0 * kRate / 256);
    audio.block([](HostRender& h) {
        h.event(0, 0, EventKind::sustain(0));
        for (std::uint8_t k = 60; k < 64; ++k) h.event(0, 0, EventKind::note_off(k));
    });
    change_room(p, piano(2));
    audio.block([](HostRender& h) { h.event(0, 0, EventKind::note_on(67, 90)); });
    audio.blocks(ring_out);
    stream::LayerMix* mix = host->renderer().current().layers();
    ASSERT_NE(mix, nullptr);
    EXPECT_TRUE(mix->ringing().empty());
    swap_engine(p, mix_of(piano(3)));
    audio.block([](HostRender& h) { h.event(0, 0, EventKind::note_on(72, 90)); });
    audio.blocks(ring_out);

    EXPECT_EQ(threads_started.load(), 0u);
    EXPECT_EQ(threads_joined.load(), 0u);
    EXPECT_EQ(host->renderer().engines(), 1u);
}

TEST(AudioThread, AllocatesAndFreesNothingForABurstOfTenThousandEventsInOneBlock) {
    auto started = Player::start(mix_of(std::make_unique<stream::SynthEngine>(params::preset("default").value(), kRate,
                                                                              QualityLevel::Draft, 5)),
                                 0.01, kHostOutput, kRate);
    ASSERT_TRUE(started.ok()) << started.error();
    Player& p = **started;
    auto host = p.take_host();
    AudioThread audio{*host};
    // A chord sounds in the bass, where notes ring longest; its notes' own
    // storage, and what a voice that ends frees, is not what is counted. Played
    // faster than real time on a busy machine, some of its notes may start a
    // few blocks late (or be dropped): every one has before counting starts.
    audio.block([](HostRender& h) {
        for (std::uint8_t k = 33; k < 57; k += 3) h.event(0, 0, EventKind::note_on(k, 90));
    });
    for (int b = 0; b < 100 && p.stats->sounding_voices.load() + p.stats->dropped_notes.load() < 8; ++b)
        audio.blocks(1);
    ASSERT_EQ(p.stats->sounding_voices.load() + p.stats->dropped_notes.load(), 8u);
    // Two seconds more, so that every stage of the body's and the room's
    // convolvers has run once and its transforms' working space is there.
    audio.blocks(static_cast<int>(2 * kRate / 256));
    allocations = frees = 0;

    // Ten thousand pedals, channel levels and note-offs in one host block;
    // the blocks after it hand them on to the engine a block's worth at most
    // at a time.
    audio.block([](HostRender& h) {
        for (std::size_t i = 0; i < 10'000; ++i) {
            const auto v = static_cast<std::uint8_t>(i % 128);
            switch (i % 4) {
                case 0: h.event(i % 256, 0, EventKind::sustain(v)); break;
                case 1: h.event(i % 256, 1, EventKind::level_db(-static_cast<float>(i % 7))); break;
                // Keys that do not sound: a voice that ends frees its own storage.
                case 2: h.event(i % 256, 0, EventKind::note_off(static_cast<std::uint8_t>(80 + i % 27))); break;
                default: h.event(i % 256, 0, EventKind::soft(v)); break;
            }
        }
    });
    audio.blocks(60);
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(frees, 0u);
    // None was turned away; those beyond the first stretch's share went on
    // late.
    EXPECT_EQ(p.stats->dropped_events.load(), 0u);
    EXPECT_GT(p.stats->late_events.load(), 0u);
}
