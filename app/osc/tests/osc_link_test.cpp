// The link over the loopback address, driven by a client that uses the
// project's own encoder: every incoming address, the answers, time tags, the
// bounds on what a flood can pile up, and dropping the link.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "app/osc/link.hpp"
#include "app/osc/tests/link_fixture.hpp"
#include "app/video/hand.hpp"
#include "app/video/palette.hpp"
#include "app/video/tests/pictures.hpp"

using namespace corvalune;
using namespace corvalune::osc;
using namespace corvalune::osc::test;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kAtOnce = kNow + kDelay;

Played level(std::uint64_t time, std::uint8_t channel, float db) { return {Played::Kind::level, time, channel, {}, db}; }
const Played kReset{Played::Kind::reset, 0, 0, {}, 0};

TEST_F(LinkTest, EveryPlayingAddressReachesTheRenderSide) {
    client_->send("/cv/note_on", {60.5f, 100});
    client_->send("/cv/note_on", {300, -5});  // key 127, velocity 0: the player makes nothing of it
    client_->send("/cv/note_on", {60});       // ignored: one number
    client_->send("/cv/note_on", {"60", 100});  // ignored: a text first
    client_->send("/cv/note_on", {62, 90, "x"});
    client_->send("/cv/note_on", {62, 90, 17});
    client_->send("/cv/note_off", {64, 3});
    client_->send("/cv/cc", {64, 127, 2});
    client_->send("/cv/cc", {123, 0});
    client_->send("/cv/level", {-80.4f, 2});
    client_->send("/cv/level", {-10});  // ignored: no channel
    client_->send("/cv/all_notes_off", {});
    client_->send("/cv/unknown", {1, 2});
    client_->sync();
    const std::vector<Played> expected = {
        midi(kAtOnce, 0, 0x90, 61, 100), midi(kAtOnce, 0, 0x90, 127, 0), midi(kAtOnce, 0, 0x90, 62, 90),
        midi(kAtOnce, 15, 0x90, 62, 90), midi(kAtOnce, 2, 0x80, 64, 0),   midi(kAtOnce, 1, 0xB0, 64, 127),
        midi(kAtOnce, 0, 0xB0, 123, 0),  level(kAtOnce, 1, -60.0f),       kReset,
    };
    EXPECT_EQ(record_->take(), expected);
}

TEST_F(LinkTest, ASwitchedOnVelocityTableMapsNoteOnsOnly) {
    link_.reset();
    open(true);
    client_->send("/cv/note_on", {60, 100});
    client_->send("/cv/note_on", {60, 0});
    client_->send("/cv/note_off", {60});
    client_->send("/cv/cc", {64, 100});
    client_->sync();
    const std::vector<Played> expected = {midi(kAtOnce, 0, 0x90, 60, 51), midi(kAtOnce, 0, 0x90, 60, 0),
                                          midi(kAtOnce, 0, 0x80, 60, 0), midi(kAtOnce, 0, 0xB0, 64, 100)};
    EXPECT_EQ(record_->take(), expected);
    const std::lock_guard lock(record_->mutex);
    EXPECT_EQ(record_->mapped, std::vector<std::uint8_t>{100});
}

TEST_F(LinkTest, ABundleStampedAheadPlaysThatMuchLater) {
    const Bytes note = encoded("/cv/note_on", {60, 100});
    const double stamped = wall_now();
    client_->send_bytes(bundle(tag_from_now(2.0)).element(note));
    client_->send_bytes(bundle(tag_from_now(2 * 3600.0)).element(note));  // too far ahead: at once
    client_->send_bytes(bundle(tag_from_now(-5.0)).element(note));        // in the past: at once
    client_->send_bytes(bundle(1).element(note));                         // immediately
    client_->sync();
    const double answered = wall_now();
    const std::vector<Played> played = record_->take();
    ASSERT_EQ(played.size(), 4u);
    // Two seconds at 48 kHz, less what passed between stamping and arrival,
    // which is no more than passed until the answer.
    const auto passed = static_cast<std::uint64_t>(std::ceil((answered - stamped) * 48000));
    EXPECT_LE(played[0].time, kAtOnce + 96000);
    EXPECT_GE(played[0].time + passed + 1, kAtOnce + 96000);
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(played[i].time, kAtOnce) << i;
}

TEST_F(LinkTest, PingsAreAnsweredWithTheNameAndTheirOwnArguments) {
    client_->send("/cv/ping", {1, "a token"});
    std::optional<Message> pong = client_->receive();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->address, "/cv/pong");
    EXPECT_EQ(pong->args, (std::vector<Arg>{7, "Corvalune Player", 1, "a token"}));

    // A blob is decoded as Other, which the answer leaves out.
    client_->send_bytes(Wire().str("/cv/ping").str(",bi").u32(3).raw("abc").zeros(1).u32(9));
    pong = client_->receive();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->args, (std::vector<Arg>{7, "Corvalune Player", 9}));

    // Inside a bundle stamped ahead, the ping is still answered at once.
    client_->send_bytes(bundle(tag_from_now(600)).element(encoded("/cv/ping", {})));
    pong = client_->receive();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->args, (std::vector<Arg>{7, "Corvalune Player"}));
}

TEST_F(LinkTest, PresetQuestionsAreAnsweredForTheOnePiano) {
    struct Case {
        std::optional<std::string> name;
        std::vector<Arg> send;
        std::string address;
        std::vector<Arg> answer;
    };
    const std::string kError = "The Player has one piano, Brivelle.";
    const Case cases[] = {
        {"builtin:default", {"builtin:default", 3}, "/cv/preset_set", {"builtin:default", "Brivelle", 3}},
        {"builtin:default", {"builtin:default", 3.5f}, "/cv/preset_set", {"builtin:default", "Brivelle", 4}},
        {"", {""}, "/cv/preset_error", {"", kError}},
        {"Builtin:Default", {"Builtin:Default"}, "/cv/preset_error", {"Builtin:Default", kError}},
        {"Brivelle", {"Brivelle", 1}, "/cv/preset_error", {"Brivelle", kError}},
        {std::nullopt, {40}, "/cv/presets_list",
         {"builtin:default", 0, "builtin:default", "Brivelle", "Brivelle"}},
        {std::nullopt, {}, "/cv/presets_list", {"builtin:default", 0, "builtin:default", "Brivelle", "Brivelle"}},
    };
    for (const Case& c : cases) {
        client_->send_bytes(encoded(c.name ? "/cv/preset" : "/cv/presets", c.send));
        client_->sync();
        const std::optional<PresetAsk> ask = link_->take_preset();
        ASSERT_TRUE(ask);
        EXPECT_EQ(ask->name, c.name);
        EXPECT_EQ(ask->from.port(), client_->port());
        answer_preset(*ask);
        const std::optional<Message> answer = client_->receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->address, c.address);
        EXPECT_EQ(answer->args, c.answer);
        EXPECT_FALSE(link_->take_preset());
    }
}

TEST_F(LinkTest, VideoAndRenderAsksWaitForTheWindow) {
    client_->send("/cv/make_video", {"song.mid", "dark", 2});
    client_->send("/cv/make_video", {7});  // ignored: no text first
    client_->send("/cv/cancel_video", {});
    client_->send("/cv/render", {"in.mid", "out.flac", 2.5f, 48000});
    client_->send("/cv/render", {"in.mid"});  // ignored
    client_->sync();

    std::optional<VideoAsk> video = link_->take_video();
    ASSERT_TRUE(video);
    EXPECT_EQ(video->args, (std::vector<Arg>{"song.mid", "dark", 2}));
    EXPECT_FALSE(video->cancel);
    EXPECT_EQ(video->from.port(), client_->port());
    video = link_->take_video();
    ASSERT_TRUE(video);
    EXPECT_TRUE(video->cancel);
    EXPECT_TRUE(video->args.empty());
    EXPECT_FALSE(link_->take_video());

    const std::optional<RenderAsk> render = link_->take_render();
    ASSERT_TRUE(render);
    EXPECT_EQ(render->midi_path, "in.mid");
    EXPECT_EQ(render->output_path, "out.flac");
    EXPECT_EQ(render->number, 3);
    EXPECT_EQ(render->rate, 48000.0);
    EXPECT_EQ(render->from.port(), client_->port());
    EXPECT_FALSE(link_->take_render());
    EXPECT_EQ(link_->dropped(), 0u);
}

TEST_F(LinkTest, PictureColourQuestionsAreAnsweredFromThePicture) {
    const fs::path dir = fs::temp_directory_path() / ("corvalune-osc-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path picture = dir / "sunset.png";
    const std::vector<std::uint8_t> pixels = video::test::rgb_of(64, 48, [](int x, int) {
        return x < 40 ? video::Colour{220, 90, 20} : video::Colour{20, 40, 60};
    });
    video::test::write_file(picture, video::test::png(64, 48, pixels, false));

    struct Case {
        fs::path path;
        std::string status;
        std::string text;  // empty: the picture's own colour
    };
    const Case cases[] = {
        {picture, "color", ""},
        {dir / "gone.png", "failed", "The background picture gone.png isn't there any more."},
        {"sunset.png", "failed", "The background picture sunset.png couldn't be read. Choose a JPEG or PNG photo."},
        {dir / "notes.txt", "failed",
         "The background picture notes.txt couldn't be read. Choose a JPEG or PNG photo."},
    };
    for (const Case& c : cases) {
        client_->send("/cv/picture_color", {c.path.string(), "unused"});
        const std::optional<Message> answer = client_->receive();
        ASSERT_TRUE(answer) << c.path;
        EXPECT_EQ(answer->address, "/cv/picture_color");
        ASSERT_EQ(answer->args.size(), 2u);
        EXPECT_EQ(answer->args[0], Arg(c.status)) << c.path;
        if (!c.text.empty()) {
            EXPECT_EQ(answer->args[1], Arg(c.text));
            continue;
        }
        const video::Colour vivid = video::palette::vivid(video::hand::small_picture(picture)->pixels);
        char hex[8];
        std::snprintf(hex, sizeof hex, "#%02X%02X%02X", vivid.r, vivid.g, vivid.b);
        EXPECT_EQ(answer->args[1], Arg(hex));
        EXPECT_NE(vivid, (video::Colour{0x89, 0x92, 0x99}));  // not the colourless fallback
    }
    fs::remove_all(dir);
}

TEST_F(LinkTest, AsksBeyondTheQueueAreDroppedAndCounted) {
    for (std::size_t i = 0; i < kMaxAsks + 36; ++i) client_->send("/cv/presets", {});
    client_->sync();
    std::size_t queued = 0;
    while (link_->take_preset()) ++queued;
    EXPECT_EQ(queued, kMaxAsks);
    EXPECT_EQ(link_->dropped(), 36u);
    // Room again once the window has taken them.
    client_->send("/cv/presets", {});
    client_->sync();
    EXPECT_TRUE(link_->take_preset());
}

TEST(OscListen, ATakenPortIsReportedAsSuch) {
    Result<OscIn> first = listen(0, std::make_unique<StandIn>(std::make_shared<Record>(), 0, false), "a");
    ASSERT_TRUE(first.ok());
    const std::uint16_t port = first->port();
    EXPECT_NE(port, 0);
    Result<OscIn> second = listen(port, std::make_unique<StandIn>(std::make_shared<Record>(), 0, false), "b");
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "port " + std::to_string(port) + " is in use by another program");
}

TEST(OscListen, TheLinkListensOnLoopbackOnly) {
    Result<OscIn> in = listen(0, std::make_unique<StandIn>(std::make_shared<Record>(), 0, false), "a");
    ASSERT_TRUE(in.ok());
    // Had the link bound every address, the same port on 127.0.0.2 (another
    // loopback address) would be taken.
    sockaddr_in other{};
    other.sin_family = AF_INET;
    other.sin_port = htons(in->port());
    other.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
    const Socket probe(::socket(AF_INET, SOCK_DGRAM, 0));
    EXPECT_EQ(::bind(probe.fd(), reinterpret_cast<const sockaddr*>(&other), sizeof other), 0);
}

TEST(OscListen, DroppingAnIdleLinkReturnsAndHandlesNoStopDatagram) {
    auto record = std::make_shared<Record>();
    for (int i = 0; i < 20; ++i) {
        Result<OscIn> in = listen(0, std::make_unique<StandIn>(record, 0, false), "a");
        ASSERT_TRUE(in.ok());
    }
    EXPECT_TRUE(record->take().empty());
}

TEST(OscListen, DroppingTheLinkDuringAFloodEndsCleanly) {
    auto record = std::make_shared<Record>();
    Result<OscIn> in = listen(0, std::make_unique<StandIn>(record, 0, false), "a");
    ASSERT_TRUE(in.ok());
    std::optional<OscIn> link(std::move(*in));
    const std::uint16_t port = link->port();

    // Two senders fill the port as fast as they can with notes and asks the
    // window never takes.
    std::atomic<bool> flooding{true};
    std::atomic<std::uint64_t> sent{0};
    const auto flood = [&](Bytes bytes) {
        const Peer to = Peer::loopback(port);
        Result<Socket> s = Socket::loopback(0);
        while (flooding.load()) {
            if (s->send(bytes, to)) sent.fetch_add(1);
        }
    };
    std::thread notes(flood, encoded("/cv/note_on", {60, 100}));
    std::thread asks(flood, encoded("/cv/make_video", {"song.mid"}));
    const auto playing = [&] {
        const std::lock_guard lock(record->mutex);
        return !record->played.empty();
    };
    while (link->dropped() == 0 || !playing()) std::this_thread::yield();
    link.reset();  // while the flood goes on
    const std::uint64_t sent_at_drop = sent.load();
    flooding.store(false);
    notes.join();
    asks.join();
    EXPECT_GT(sent_at_drop, kMaxAsks);
    // Nothing is handled after the drop.
    record->take();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(record->take().empty());
}

}  // namespace

namespace {

// A player stand-in that holds the receive thread in its first note until
// the test lets it go, and counts the notes that reach it.
class HeldUp final : public Target {
public:
    std::uint64_t now() const override { return 0; }
    double rate() const override { return 48000; }
    std::uint64_t delay() const override { return 0; }
    std::uint8_t velocity(std::uint8_t raw) override { return raw; }
    void midi(std::uint64_t, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t) override {
        std::unique_lock hold(state->lock);
        if (state->notes++ == 0) {
            state->busy = true;
            state->changed.notify_all();
            state->changed.wait(hold, [this] { return state->released; });
        }
    }
    void level(std::uint64_t, std::uint8_t, float) override {}
    void reset() override {}

    struct State {
        std::mutex lock;
        std::condition_variable changed;
        bool busy = false, released = false;
        std::uint64_t notes = 0;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
};

// The bytes waiting in the system's receive queue of a UDP port on
// 127.0.0.1, as the system lists its sockets; none when it lists no such
// socket.
std::optional<std::uint64_t> queued(std::uint16_t port) {
    char local[16];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::ifstream list("/proc/net/udp");
    std::string line;
    std::getline(list, line);  // the heading
    while (std::getline(list, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues;
        fields >> slot >> address >> remote >> state >> queues;  // queues: "tx:rx", in hexadecimal
        const std::size_t colon = queues.find(':');
        if (address == local && colon != std::string::npos) return std::stoull(queues.substr(colon + 1), nullptr, 16);
    }
    return std::nullopt;
}

}  // namespace

TEST(OscListen, DatagramsTheSystemDropsWhileTheLinkIsBusyAreCounted) {
    auto target = std::make_unique<HeldUp>();
    const auto state = target->state;
    Result<OscIn> link = listen(0, std::move(target), "a");
    ASSERT_TRUE(link.ok()) << link.error();
    Client client(link->port());
    client.send("/cv/note_on", {60, 100});
    {
        std::unique_lock hold(state->lock);
        ASSERT_TRUE(state->changed.wait_for(hold, test_support::kHangGuard, [&] { return state->busy; }));
    }
    // Far more than any receive buffer the system gives holds, while the
    // thread is held up: the link asks for 4 MB, which the system at most
    // doubles, and each datagram takes up hundreds of bytes of it.
    const Bytes note = encoded("/cv/note_on", {62, 100});
    const Result<Socket> sender = Socket::loopback(0);
    ASSERT_TRUE(sender.ok());
    const std::uint64_t backlog_before = backlog_drops();
    std::uint64_t sent = 1;
    for (int i = 0; i < 50000; ++i) sent += sender->send(note, Peer::loopback(link->port())) ? 1 : 0;
    {
        const std::lock_guard hold(state->lock);
        state->released = true;
    }
    state->changed.notify_all();
    // Once the system's queue for the link is empty, a ping finds room; the
    // system tells with each datagram its count of those it dropped before.
    EXPECT_TRUE(test_support::eventually([&] { return queued(link->port()) == 0; }));
    client.sync();
    const std::uint64_t backlog = backlog_drops() - backlog_before;
    const std::lock_guard hold(state->lock);
    EXPECT_GT(link->lost(), 0u);
    // Each datagram reached the link or was counted where the system dropped
    // it: at the link's socket, which the link counts, or, on a machine whose
    // system falls behind, in its input backlog before any socket, which
    // counts for every program at once and so only bounds ours.
    EXPECT_LE(state->notes + link->lost(), sent);
    EXPECT_GE(state->notes + link->lost() + backlog, sent);
}
