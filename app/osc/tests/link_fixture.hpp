#pragma once
// A running link on a port of the system's choosing, a player stand-in that
// records what reaches it, and a client that talks to the link over the
// loopback address with the project's own encoder.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdlib>
#include <array>
#include <cmath>
#include <ctime>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/osc/codec.hpp"
#include "app/osc/link.hpp"
#include "app/osc/socket.hpp"
#include "app/osc/tests/wire.hpp"
#include "engine/util/tests/eventually.hpp"

namespace corvalune::osc::test {

// The link's threads stay at ordinary priority in tests, whatever the
// account may do.
inline const bool kOrdinaryPriority = ::setenv("CORVALUNE_NO_RT", "1", 0) == 0;

// What reached the stand-in player, in order.
struct Played {
    enum class Kind { midi, level, reset } kind = Kind::midi;
    std::uint64_t time = 0;
    std::uint8_t channel = 0;
    std::array<std::uint8_t, 3> bytes{};  // status without channel, data 1, data 2
    float db = 0;
    friend bool operator==(const Played&, const Played&) = default;
};

inline Played midi(std::uint64_t time, std::uint8_t channel, std::uint8_t status, std::uint8_t d1, std::uint8_t d2) {
    return {Played::Kind::midi, time, channel, {status, d1, d2}, 0};
}

// Shared between the test and the stand-in, which the receive thread owns.
struct Record {
    std::mutex mutex;
    std::vector<Played> played;
    // Note-on velocities the table was asked to map.
    std::vector<std::uint8_t> mapped;
    std::vector<Played> take() {
        const std::lock_guard lock(mutex);
        return std::exchange(played, {});
    }
};

// A player whose clock stands still at `now` samples, at 48 kHz with a delay
// of 480 samples; its velocity table, when on, maps v to v / 2 + 1.
class StandIn : public Target {
public:
    StandIn(std::shared_ptr<Record> record, std::uint64_t now, bool table_on)
        : record_(std::move(record)), now_(now), table_on_(table_on) {}
    std::uint64_t now() const override { return now_; }
    double rate() const override { return 48000; }
    std::uint64_t delay() const override { return 480; }
    std::uint8_t velocity(std::uint8_t raw) override {
        if (!table_on_) return raw;
        const std::lock_guard lock(record_->mutex);
        record_->mapped.push_back(raw);
        return static_cast<std::uint8_t>(raw / 2 + 1);
    }
    void midi(std::uint64_t time, std::uint8_t channel, std::uint8_t status, std::uint8_t d1,
              std::uint8_t d2) override {
        add(test::midi(time, channel, status, d1, d2));
    }
    void level(std::uint64_t time, std::uint8_t channel, float db) override {
        add({Played::Kind::level, time, channel, {}, db});
    }
    void reset() override { add({Played::Kind::reset, 0, 0, {}, 0}); }

private:
    void add(Played p) {
        const std::lock_guard lock(record_->mutex);
        record_->played.push_back(p);
    }
    std::shared_ptr<Record> record_;
    std::uint64_t now_;
    bool table_on_;
};

inline constexpr std::uint64_t kNow = 1'000'000;
inline constexpr std::uint64_t kDelay = 480;

// The link's peer: a socket on 127.0.0.1 that sends to the link and reads
// what comes back, waiting for each answer as long as the hang guard.
class Client {
public:
    explicit Client(std::uint16_t link_port) : to_(Peer::loopback(link_port)) {
        Result<Socket> s = Socket::loopback(0);
        EXPECT_TRUE(s.ok());
        socket_ = std::move(*s);
        const timeval wait{test_support::kHangGuard.count(), 0};
        ::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }

    void send_bytes(const Bytes& bytes) { ASSERT_TRUE(socket_.send(bytes, to_)); }
    void send(std::string_view address, std::initializer_list<Arg> args) { send_bytes(encoded(address, args)); }

    // The next datagram's message, or none after the wait. Pongs to the
    // pings of sync() are not the test's business and are passed over.
    std::optional<Message> receive() {
        const auto until = std::chrono::steady_clock::now() + test_support::kHangGuard;
        for (;;) {
            std::optional<Message> m = next(until);
            if (!m || !sync_pong(*m)) return m;
        }
    }

    // Pings with a fresh token and waits for its pong: the link handles
    // datagrams in order, so everything sent before has been handled. A
    // ping is a datagram like any other and is lost when it finds the link's
    // receive buffer full (a flood): it goes again after every second without
    // an answer, as long as the hang guard. Returns the pings sent; all but
    // one of them may have been lost.
    int sync() {
        const std::int32_t token = kSyncTokens + ++token_;
        const auto give_up = std::chrono::steady_clock::now() + test_support::kHangGuard;
        int pings = 0;
        while (std::chrono::steady_clock::now() < give_up) {
            send("/cv/ping", {token});
            ++pings;
            const auto again = std::min(give_up, std::chrono::steady_clock::now() + std::chrono::seconds(1));
            while (const std::optional<Message> m = next(again)) {
                if (m->address == "/cv/pong" && m->args.size() == 3 && m->args[2] == Arg(token)) return pings;
            }
        }
        ADD_FAILURE() << "no pong to " << pings << " pings";
        return pings;
    }

    std::uint16_t port() const { return socket_.port().value(); }

private:
    // sync()'s tokens lie far above any a test pings with.
    static constexpr std::int32_t kSyncTokens = 0x5C000000;

    // The next datagram's message, or none when nothing comes by `until`.
    std::optional<Message> next(std::chrono::steady_clock::time_point until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd ready{socket_.fd(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
        Bytes buffer(65536);
        const ssize_t n = ::recv(socket_.fd(), buffer.data(), buffer.size(), 0);
        if (n < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(n));
        const std::vector<Message> messages = decode(buffer);
        if (messages.size() != 1) return std::nullopt;
        return messages[0];
    }

    // A pong to one of sync()'s pings: a late answer to one sent again.
    static bool sync_pong(const Message& m) {
        if (m.address != "/cv/pong" || m.args.size() != 3) return false;
        const std::int32_t* token = m.args[2].if_int();
        return token != nullptr && *token > kSyncTokens;
    }

    Socket socket_;
    Peer to_;
    std::int32_t token_ = 0;
};

// Datagrams the system dropped before any socket saw them, for the whole
// system: on loopback, a datagram waits in the sending processor's input
// backlog, which drops what does not fit and counts it only there (the
// second column of /proc/net/softnet_stat, one line per processor, in hex).
// A socket's own drops the link counts itself.
inline std::uint64_t backlog_drops() {
    std::ifstream in("/proc/net/softnet_stat");
    std::uint64_t sum = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string processed, dropped;
        if (fields >> processed >> dropped) sum += std::stoull(dropped, nullptr, 16);
    }
    return sum;
}

// The wall clock, whose time the link compares time tags with, in seconds
// since 1970.
inline double wall_now() {
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    return static_cast<double>(wall.tv_sec) + wall.tv_nsec * 1e-9;
}

// The OSC time tag of the wall clock now plus seconds.
inline TimeTag tag_from_now(double seconds) {
    const double osc = wall_now() + 2'208'988'800.0 + seconds;
    const double whole = std::floor(osc);
    return static_cast<TimeTag>(whole) << 32 | static_cast<TimeTag>((osc - whole) * 4294967296.0);
}

// A link with a stand-in player and a client.
class LinkTest : public ::testing::Test {
protected:
    void open(bool table_on = false) {
        Result<OscIn> in = listen(0, std::make_unique<StandIn>(record_, kNow, table_on), "Corvalune Player");
        ASSERT_TRUE(in.ok()) << in.error();
        link_.emplace(std::move(*in));
        client_.emplace(link_->port());
    }
    void SetUp() override { open(); }

    std::shared_ptr<Record> record_ = std::make_shared<Record>();
    std::optional<OscIn> link_;
    std::optional<Client> client_;
};

// Collects what a routing sink receives, with the instant of each.
struct SinkLog {
    struct Entry {
        std::array<std::uint8_t, 3> bytes;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Entry> entries;

    // The router thread is never joined: the sink keeps the log alive.
    static Sink sink(const std::shared_ptr<SinkLog>& log) {
        return [log](const MidiBytes& b) {
            {
                const std::lock_guard lock(log->mutex);
                log->entries.push_back({b, std::chrono::steady_clock::now()});
            }
            log->arrived.notify_all();
        };
    }
    // Waits until at least count entries are there (as long as the hang
    // guard at most).
    std::vector<Entry> wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, test_support::kHangGuard, [&] { return entries.size() >= count; });
        return entries;
    }
};

}  // namespace corvalune::osc::test
