// A composing application that floods the link with notes, as fast as one
// process can send them, against a player of one real piano on the silent
// output: the process's memory stays within a fixed bound, the player keeps
// rendering and its clock keeps moving with its output, every note sent
// either sounds or is counted where it was dropped, and the player can be
// dropped at once in the middle of it. The same notes at a playing pace
// find room everywhere.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "app/live/player.hpp"
#include "app/live/tests/no_rt.hpp"
#include "app/osc/player/player_link.hpp"
#include "app/osc/tests/link_fixture.hpp"
#include "engine/params/params.hpp"
#include "engine/stream/synth_engine.hpp"
#include "engine/stream/voice_cap.hpp"
#include "engine/util/tests/eventually.hpp"

using namespace corvalune;
using namespace corvalune::osc;
using namespace corvalune::osc::test;
using corvalune::test_support::eventually;
using namespace std::chrono_literals;

namespace {

// The player's promises in time: rendering never stands still, and dropping
// the player returns, within 2 s, however hard it is flooded. Beyond that a
// listener hears a player that has stopped, and a window that closes it
// hangs.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers keep freed memory aside for a while on purpose: the
// process's size says nothing about what the player holds. And their
// allocator serves every thread under shared locks and gives freed
// memory back in bursts: on two busy cores, with four workers building notes
// at full speed, one stretch of the render thread then waits for seconds
// (measured: up to 14 s beside busy loops, 0.5 s without). There the bound
// only catches a render held up for good, as building every note of a flood
// in the render thread once did (over a minute).
constexpr bool kMemoryTells = false;
constexpr double kPromisedSeconds = 30.0;
#else
constexpr bool kMemoryTells = true;
constexpr double kPromisedSeconds = 2.0;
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
    // note it took. Returns the pings it took.
    int settle() {
        Client client(link->port());
        const int pings = client.sync();
        const std::uint64_t due = player->clock->position() + player->delay + 2048;
        EXPECT_TRUE(eventually([&] { return player->stats->rendered_frames.load() >= due; }, 60s));
        return pings;
    }
    std::unique_ptr<live::Player> player;
    std::optional<OscIn> link;
};

// Where the note-ons went, from the player's and the link's counters: each
// one sent sounds (a voice started, whether or not the voice cap let it go
// later), or is dropped and counted once: by the system at the link's socket,
// by the link, by the player's queues, or by the engine for want of time.
struct Tally {
    explicit Tally(const Running& r)
        : started(r.player->stats->started_notes.load()),
          late(r.player->stats->dropped_notes.load()),
          queues(r.player->stats->dropped_events.load()),
          link(r.link->dropped()),
          lost(r.link->lost()) {}
    std::uint64_t accounted() const { return started + late + queues + link + lost; }
    Tally since(const Tally& before) const {
        Tally d = *this;
        d.started -= before.started;
        d.late -= before.late;
        d.queues -= before.queues;
        d.link -= before.link;
        d.lost -= before.lost;
        return d;
    }
    std::uint64_t started, late, queues, link, lost;
};

// Samples the player every millisecond while a flood lasts: the largest
// resident set, and the longest wall time the rendered-frame count stood
// still.
class Watch {
public:
    explicit Watch(const live::Player& p) : most_(resident_bytes()) {
        thread_ = std::thread([this, &p] {
            std::uint64_t frames = p.stats->rendered_frames.load();
            auto moved = std::chrono::steady_clock::now();
            while (watching_.load()) {
                most_ = std::max(most_, resident_bytes());
                const auto now = std::chrono::steady_clock::now();
                const std::uint64_t f = p.stats->rendered_frames.load();
                if (f != frames) {
                    frames = f;
                    moved = now;
                }
                still_ = std::max(still_, now - moved);
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    // Stops watching; the figures are final after it.
    void stop() {
        watching_.store(false);
        if (thread_.joinable()) thread_.join();
    }
    ~Watch() { stop(); }
    std::uint64_t most() const { return most_; }
    double longest_still() const { return std::chrono::duration<double>(still_).count(); }

private:
    std::atomic<bool> watching_{true};
    std::uint64_t most_;
    std::chrono::steady_clock::duration still_{};
    std::thread thread_;
};

std::uint64_t flood(std::uint16_t port, int notes) {
    const Result<Socket> sender = Socket::loopback(0);
    EXPECT_TRUE(sender.ok());
    if (!sender.ok()) return 0;
    const Peer to = Peer::loopback(port);
    std::uint64_t sent = 0;
    for (int i = 0; i < notes; ++i) {
        const int key = 21 + (i * 7) % 88;
        sent += sender->send(encoded("/cv/note_on", {key, 100}), to) ? 1 : 0;
    }
    return sent;
}

class OscFloodOf : public testing::TestWithParam<int> {};

}  // namespace

TEST_P(OscFloodOf, NotesAtOnceKeepRenderingWithinBoundsAndAreCounted) {
    const int notes = GetParam();
    Running r;
    live::Player& p = *r.player;
    int pings = r.settle();
    const Tally tally_before(r);
    const std::uint64_t backlog_before = backlog_drops();
    const std::uint64_t before = resident_bytes();
    const std::uint64_t frames_before = p.clock->frames.load();
    const std::uint64_t dropouts_before = p.stats->dropouts.load();
    const std::uint64_t fills_before = p.stats->callbacks.load();
    const auto from = std::chrono::steady_clock::now();

    Watch watch(p);
    const std::uint64_t sent = flood(r.link->port(), notes);
    pings += r.settle();
    watch.stop();
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    // Wait until every note has been let out of the player's queues: at
    // most one event time per 16 frames of sound, so tens of thousands of
    // notes that each came at a time of their own take minutes of sound on a
    // machine too slow to render in real time. Notes that wait for their
    // build start or are dropped within 50 ms of sound. A count of datagrams
    // the socket dropped arrives with the next datagram read, so each look
    // pings the link once more.
    int syncs = 2;
    const auto tally = [&] { return Tally(r).since(tally_before); };
    const auto accounting_from = std::chrono::steady_clock::now();
    const bool all_there = eventually(
        [&] {
            std::this_thread::sleep_for(20ms);
            pings += Client(r.link->port()).sync();
            ++syncs;
            return tally().accounted() + (backlog_drops() - backlog_before) >= sent;
        },
        600s);
    const double accounting = std::chrono::duration<double>(std::chrono::steady_clock::now() - accounting_from).count();
    const Tally t = tally();
    const std::uint64_t backlog = backlog_drops() - backlog_before;
    const std::uint64_t dropouts = p.stats->dropouts.load() - dropouts_before;
    const std::uint64_t fills = p.stats->callbacks.load() - fills_before;
    std::printf("%d notes: %.3f s, rendering stood still %.1f ms at the longest, %llu dropouts in %llu fills; "
                "of %llu sent, sounded %llu, lost at the socket %llu (%llu pings in %d syncs), dropped by the link "
                "%llu, by the player's queues %llu, for want of time %llu; system backlog drops %llu; late %llu, "
                "+%.1f MB; all accounted for after %.1f s more\n",
                notes, waited, 1000.0 * watch.longest_still(), static_cast<unsigned long long>(dropouts),
                static_cast<unsigned long long>(fills), static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(t.started), static_cast<unsigned long long>(t.lost),
                static_cast<unsigned long long>(pings), syncs, static_cast<unsigned long long>(t.link),
                static_cast<unsigned long long>(t.queues), static_cast<unsigned long long>(t.late),
                static_cast<unsigned long long>(backlog), static_cast<unsigned long long>(p.stats->late_events.load()),
                (static_cast<double>(watch.most()) - static_cast<double>(before)) / 1e6, accounting);

    if (kMemoryTells) {
        EXPECT_LT(watch.most(), before + (64u << 20)) << "before " << before << ", at most " << watch.most();
    }
    EXPECT_GT(sent, static_cast<std::uint64_t>(notes) * 9 / 10);
    // Rendering went on all along: the notes' builds never hold a stretch up
    // (before, it stood still for 5 to 8 s, over a minute under the
    // sanitizers). On a quiet machine it never stands still for more than a
    // few blocks; on two cores shared with eight busy loops, where the render
    // thread runs at ordinary priority as here, up to 0.85 s.
    EXPECT_LT(watch.longest_still(), kPromisedSeconds);
    // The voices stay within the cap, every note-on sounded or not.
    EXPECT_LE(p.stats->sounding_voices.load(), stream::synth::kMostKept + 1);
    // Every note sent sounded or was counted where it was dropped, once,
    // whether or not anything overflowed on this machine. Two counts blur
    // it, both only when the system itself dropped datagrams: a ping of
    // ours lost at the socket counts there too (every sync got one answer,
    // so at most pings - syncs were lost), and the system's input backlog
    // counts its drops for every program at once, so it only bounds ours.
    EXPECT_TRUE(all_there);
    EXPECT_GE(t.accounted() + backlog, sent);
    // With neither, the two bounds meet: exactly what was sent.
    EXPECT_LE(t.accounted(), sent + static_cast<std::uint64_t>(pings - syncs));
    // The clock moved with what the device played all along, starved or not.
    EXPECT_EQ(p.clock->frames.load(), p.stats->frames_asked.load());
    EXPECT_GT(static_cast<double>(p.clock->frames.load() - frames_before), 0.5 * waited * 48000);
}

INSTANTIATE_TEST_SUITE_P(OscFlood, OscFloodOf, testing::Values(10'000, 100'000),
                         [](const testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

TEST(OscFlood, ThePlayerIsDroppedPromptlyInTheMiddleOfAFlood) {
    Running r;
    r.settle();
    const std::uint16_t port = r.link->port();
    std::atomic<bool> flooding{true};
    std::atomic<std::uint64_t> sent{0};
    std::thread sender([&] {
        while (flooding.load()) sent += flood(port, 1000);
    });
    // Deep in the flood: thousands of notes are on their way.
    const bool deep = eventually([&] { return sent.load() >= 20'000; }, 120s);
    r.link.reset();
    const auto from = std::chrono::steady_clock::now();
    r.player.reset();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    flooding.store(false);
    sender.join();
    ASSERT_TRUE(deep);
    std::printf("the player was dropped in %.1f ms\n", 1000.0 * took);
    EXPECT_LT(took, kPromisedSeconds);
}

TEST(OscFlood, NotesAtAPlayingPaceFindRoomEverywhere) {
    Running r;
    live::Player& p = *r.player;
    const Result<Socket> sender = Socket::loopback(0);
    ASSERT_TRUE(sender.ok());
    const Peer to = Peer::loopback(r.link->port());
    // A note every 10 ms or more: five times as fast as the fastest pianist.
    for (int i = 0; i < 200; ++i) {
        const int key = 21 + (i * 7) % 88;
        EXPECT_TRUE(sender->send(encoded("/cv/note_on", {key, 90}), to));
        EXPECT_TRUE(sender->send(encoded("/cv/note_off", {key}), to));
        std::this_thread::sleep_for(10ms);
    }
    r.settle();
    // No socket, link or queue of the player is full at this pace: every
    // note reached an engine, and sounded or missed its time there. Whether
    // a note is built in time is a matter of the machine's speed and load
    // (these threads run at ordinary priority here, beside whatever else the
    // machine runs): a figure, printed, not a promise a test can hold.
    EXPECT_TRUE(eventually([&] { return Tally(r).accounted() >= 200; }, 60s));
    EXPECT_EQ(p.stats->started_notes.load() + p.stats->dropped_notes.load(), 200u);
    EXPECT_EQ(r.link->lost(), 0u);
    EXPECT_EQ(r.link->dropped(), 0u);
    EXPECT_EQ(p.stats->dropped_events.load(), 0u);
    std::printf("of 200 notes at a playing pace, %llu missed their time\n",
                static_cast<unsigned long long>(p.stats->dropped_notes.load()));
}
