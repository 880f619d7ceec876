// A composing application that floods the link with notes, as fast as one
// process can send them, against a player of one real piano on the silent
// output: the process's memory stays within a fixed bound, the player's clock
// keeps moving with its output, and what had to be dropped is counted. The
// same notes at a playing pace drop nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/live/player.hpp"
#include "app/live/tests/no_rt.hpp"
#include "app/osc/player/player_link.hpp"
#include "app/osc/tests/link_fixture.hpp"
#include "engine/params/params.hpp"
#include "engine/stream/synth_engine.hpp"
#include "engine/stream/voice_cap.hpp"

using namespace corvalune;
using namespace corvalune::osc;
using namespace corvalune::osc::test;
using namespace std::chrono_literals;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers keep freed memory aside for a while on purpose: the
// process's size says nothing about what the player holds.
constexpr bool kMemoryTells = false;
#else
constexpr bool kMemoryTells = true;
#endif

// What the process holds in memory now (its resident set), in bytes.
std::uint64_t resident_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%lu %lu", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::unique_ptr<stream::LayerMix> one_piano() {
    auto mix = std::make_unique<stream::LayerMix>(48000);
    mix->set(0,
             std::make_unique<stream::SynthEngine>(params::preset("default").value(), 48000,
                                                   QualityLevel::Draft, 1),
             {});
    return mix;
}

bool eventually(const std::function<bool()>& f, std::chrono::seconds within) {
    const auto give_up = std::chrono::steady_clock::now() + within;
    while (!f()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

struct Running {
    Running() {
        auto started = live::Player::start(one_piano(), 0.02, live::kSilentOutput, 0);
        EXPECT_TRUE(started.ok()) << started.error();
        player = std::move(*started);
        Result<OscIn> opened = osc::listen(0, *player, "Corvalune Player");
        EXPECT_TRUE(opened.ok()) << opened.error();
        link.emplace(std::move(*opened));
    }
    // Every datagram handled, and the render side past the time of the last
    // note it took.
    void settle() {
        Client client(link->port());
        client.sync();
        const std::uint64_t due = player->clock->position() + player->delay + 2048;
        EXPECT_TRUE(eventually([&] { return player->stats->rendered_frames.load() >= due; }, 60s));
    }
    std::unique_ptr<live::Player> player;
    std::optional<OscIn> link;
};

}  // namespace

TEST(OscFlood, AHundredThousandNotesAtOnceStayWithinBoundsAndAreCounted) {
    Running r;
    live::Player& p = *r.player;
    r.settle();
    const std::uint64_t before = resident_bytes();

    std::atomic<bool> flooding{true};
    std::atomic<std::uint64_t> most = before;
    std::thread watch([&] {
        while (flooding.load()) {
            most.store(std::max(most.load(), resident_bytes()));
            std::this_thread::sleep_for(5ms);
        }
    });
    const std::uint64_t frames_before = p.clock->frames.load();
    const auto from = std::chrono::steady_clock::now();
    const Result<Socket> sender = Socket::loopback(0);
    ASSERT_TRUE(sender.ok());
    const Peer to = Peer::loopback(r.link->port());
    std::uint64_t sent = 0;
    for (int i = 0; i < 100000; ++i) {
        const int key = 21 + (i * 7) % 88;
        sent += sender->send(encoded("/cv/note_on", {key, 100}), to) ? 1 : 0;
    }
    r.settle();
    flooding.store(false);
    watch.join();
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();

    if (kMemoryTells) {
        EXPECT_LT(most.load(), before + (64u << 20)) << "before " << before << ", at most " << most.load();
    }
    EXPECT_GT(sent, 90000u);
    // The voices stay within the cap, every note-on sounded or not.
    EXPECT_LE(p.stats->sounding_voices.load(), stream::synth::kMostKept + 1);
    // What could not be kept is counted: by the system, at the socket, or by
    // the player, at its queues.
    EXPECT_GT(r.link->lost() + p.stats->dropped_events.load(), 0u);
    // The clock moved with what the device played all along, starved or not.
    EXPECT_EQ(p.clock->frames.load(), p.stats->frames_asked.load());
    EXPECT_GT(static_cast<double>(p.clock->frames.load() - frames_before), 0.5 * waited * 48000);
}

TEST(OscFlood, NotesAtAPlayingPaceDropNothing) {
    Running r;
    live::Player& p = *r.player;
    const Result<Socket> sender = Socket::loopback(0);
    ASSERT_TRUE(sender.ok());
    const Peer to = Peer::loopback(r.link->port());
    for (int i = 0; i < 300; ++i) {
        const int key = 21 + (i * 7) % 88;
        EXPECT_TRUE(sender->send(encoded("/cv/note_on", {key, 90}), to));
        EXPECT_TRUE(sender->send(encoded("/cv/note_off", {key}), to));
        std::this_thread::sleep_for(1ms);
    }
    r.settle();
    EXPECT_EQ(r.link->lost(), 0u);
    EXPECT_EQ(r.link->dropped(), 0u);
    EXPECT_EQ(p.stats->dropped_events.load(), 0u);
}
