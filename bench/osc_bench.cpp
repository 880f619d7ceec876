// The OSC link: messages decoded and encoded per second, and datagrams handled
// per second by the receive thread over the loopback address.
// Run by hand: build/release/bench/osc_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>

#include <memory>

#include "app/osc/codec.hpp"
#include "app/osc/link.hpp"
#include "app/osc/socket.hpp"

using namespace corvalune;
using namespace corvalune::osc;

namespace {

std::vector<std::uint8_t> bytes(const Result<std::vector<std::uint8_t>>& r) {
    return r.ok() ? r.value() : std::vector<std::uint8_t>{};
}

const std::vector<Arg> kNoteArgs = {Arg(60), Arg(100), Arg(1)};
const std::vector<Arg> kPongArgs = {Arg(7), Arg("Corvalune Player"), Arg(1), Arg("a session token")};

void decode(benchmark::State& state, const std::vector<std::uint8_t>& datagram) {
    std::vector<Message> out;
    std::size_t messages = 0;
    for (auto _ : state) {
        out.clear();
        element(datagram, std::nullopt, out, 0);
        benchmark::DoNotOptimize(out.data());
        messages += out.size();
    }
    if (out.empty()) state.SkipWithError("nothing decoded");
    state.SetItemsProcessed(static_cast<std::int64_t>(messages));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * datagram.size()));
}

// One note-on, the commonest datagram of the link.
void BM_DecodeNoteOn(benchmark::State& state) { decode(state, bytes(encode("/cv/note_on", kNoteArgs))); }

// A chord of 32 notes in one timed bundle.
void BM_DecodeBundle32(benchmark::State& state) {
    const std::vector<std::uint8_t> note = bytes(osc::encode("/cv/note_on", kNoteArgs));
    std::vector<std::uint8_t> datagram = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0xE9, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 32; ++i) {
        const auto size = static_cast<std::uint32_t>(note.size());
        datagram.insert(datagram.end(), {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                                         static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)});
        datagram.insert(datagram.end(), note.begin(), note.end());
    }
    decode(state, datagram);
}

// A ping answer: texts to check as UTF-8 and copy.
void BM_DecodePong(benchmark::State& state) { decode(state, bytes(encode("/cv/pong", kPongArgs))); }

void encode(benchmark::State& state, const char* address, const std::vector<Arg>& args) {
    for (auto _ : state) {
        Result<std::vector<std::uint8_t>> r = encode(address, args);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_EncodeNoteOn(benchmark::State& state) { encode(state, "/cv/note_on", kNoteArgs); }
void BM_EncodePong(benchmark::State& state) { encode(state, "/cv/pong", kPongArgs); }

// A player that takes everything and does nothing with it.
class Quiet final : public Target {
public:
    std::uint64_t now() const override { return 0; }
    double rate() const override { return 48000; }
    std::uint64_t delay() const override { return 480; }
    std::uint8_t velocity(std::uint8_t raw) override { return raw; }
    void midi(std::uint64_t, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t) override {}
    void level(std::uint64_t, std::uint8_t, float) override {}
    void reset() override {}
};

// The whole link over the loopback address: 63 note-on datagrams and a ping,
// then the wait for the pong. Items are datagrams handled by the receive
// thread.
void BM_LinkNoteOnDatagrams(benchmark::State& state) {
    Result<OscIn> link = listen(0, std::make_unique<Quiet>(), "Corvalune Player");
    Result<Socket> client = Socket::loopback(0);
    if (!link || !client) {
        state.SkipWithError("no loopback socket");
        return;
    }
    const timeval wait{2, 0};
    ::setsockopt(client->fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const Peer to = Peer::loopback(link->port());
    const std::vector<std::uint8_t> note = bytes(osc::encode("/cv/note_on", kNoteArgs));
    const std::vector<std::uint8_t> ping = bytes(osc::encode("/cv/ping", std::vector<Arg>{}));
    std::uint8_t answer[256];
    for (auto _ : state) {
        for (int i = 0; i < 63; ++i) client->send(note, to);
        client->send(ping, to);
        if (::recv(client->fd(), answer, sizeof answer, 0) <= 0) {
            state.SkipWithError("no pong");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 64));
}

BENCHMARK(BM_DecodeNoteOn);
BENCHMARK(BM_DecodeBundle32);
BENCHMARK(BM_DecodePong);
BENCHMARK(BM_EncodeNoteOn);
BENCHMARK(BM_EncodePong);
BENCHMARK(BM_LinkNoteOnDatagrams)->UseRealTime();

}  // namespace
