#include "app/osc/link.hpp"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "app/live/priority.hpp"
#include "app/osc/codec.hpp"
#include "app/osc/picture_colour.hpp"
#include "app/osc/socket.hpp"
#include "engine/util/fatal.hpp"

namespace corvalune::osc {

struct LinkState {
    explicit LinkState(Socket s) : socket(std::move(s)) {}

    Socket socket;
    std::atomic<bool> stop{false};
    std::shared_ptr<std::atomic<std::uint64_t>> dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::atomic<std::uint64_t> lost{0};
    LiveOut live{dropped};
    Mailbox<VideoAsk> video{kMaxAsks};
    Mailbox<RenderAsk> render{kMaxAsks};
    Mailbox<PresetAsk> preset{kMaxAsks};
    // Picture-colour threads still running; they may outlive the link.
    std::shared_ptr<std::atomic<int>> pictures = std::make_shared<std::atomic<int>>(0);
};

namespace {

// From 1 January 1900 (OSC time) to 1 January 1970 (the system clock).
constexpr std::int64_t kSeconds1900To1970 = 2'208'988'800;
constexpr std::size_t kDatagramBytes = 65'536;

// When a datagram arrived, by each clock that its messages' due times use.
struct Arrival {
    std::uint64_t samples = 0;  // the player's clock
    Instant instant;            // the monotonic clock, for routing
    timespec wall{};            // the wall clock, for time tags
};

void count_drop(LinkState& state) { state.dropped->fetch_add(1, std::memory_order_relaxed); }

void start_picture_thread(LinkState& state, std::vector<Arg> args, const Peer& from) {
    // Each answer decodes a picture of up to 100 megapixels: a flood must
    // not start them without bound.
    std::shared_ptr<std::atomic<int>> running = state.pictures;
    if (running->fetch_add(1) >= kMaxPictureThreads) {
        running->fetch_sub(1);
        count_drop(state);
        return;
    }
    try {
        std::thread thread([running, args = std::move(args), from] {
            answer_picture_colour(args, from);
            running->fetch_sub(1);
        });
        pthread_setname_np(thread.native_handle(), "picture colour");
        // Not joined: the link's drop does not wait for a picture.
        thread.detach();
    } catch (const std::system_error&) {
        running->fetch_sub(1);
    }
}

class Receiver {
public:
    Receiver(std::shared_ptr<LinkState> state, std::unique_ptr<Target> target, std::string name)
        : state_(std::move(state)), target_(std::move(target)), name_(std::move(name)) {}

    void run() {
        live::raise_this_thread(live::Priority::Highest);
        std::vector<std::uint8_t> buffer(kDatagramBytes);
        std::vector<Message> messages;
        LinkState& state = *state_;
        // The system's running count of datagrams it dropped, which comes
        // with each datagram read; 32 bits that wrap.
        std::uint32_t overflowed = 0;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint32_t))];
        for (;;) {
            if (state.stop.load()) return;
            Peer from;
            iovec data{buffer.data(), buffer.size()};
            msghdr header{};
            header.msg_name = &from.address;
            header.msg_namelen = sizeof from.address;
            header.msg_iov = &data;
            header.msg_iovlen = 1;
            header.msg_control = control;
            header.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(state.socket.fd(), &header, 0);
            // A receive error or time-out: on to the next receive.
            if (n < 0) continue;
            from.length = header.msg_namelen;
            for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL) continue;
                std::uint32_t count = 0;
                std::memcpy(&count, CMSG_DATA(c), sizeof count);
                state.lost.fetch_add(static_cast<std::uint32_t>(count - overflowed), std::memory_order_relaxed);
                overflowed = count;
            }
            if (state.stop.load()) return;
            Arrival at;
            at.samples = target_->now();
            at.instant = std::chrono::steady_clock::now();
            clock_gettime(CLOCK_REALTIME, &at.wall);
            messages.clear();
            element(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), std::nullopt,
                    messages, 0);
            for (const Message& m : messages) handle(m, from, at);
        }
    }

private:
    void handle(const Message& m, const Peer& from, const Arrival& at) {
        Ask ask = read_ask(m, from);
        if (std::holds_alternative<std::monostate>(ask)) return;
        LinkState& state = *state_;
        const double offset = due_offset(m.time_tag, at.wall.tv_sec, at.wall.tv_nsec);
        const std::uint64_t time = due_samples(at.samples, target_->delay(), offset, target_->rate());
        const Instant due = at.instant + std::chrono::duration_cast<Instant::duration>(
                                             std::chrono::duration<double>(offset));

        if (auto* midi = std::get_if<MidiAsk>(&ask)) {
            std::uint8_t data2 = midi->data2;
            if (midi->status == 0x90 && data2 > 0) data2 = target_->velocity(data2);
            if (state.live.routing()) {
                state.live.send(due, {static_cast<std::uint8_t>(midi->status + midi->channel), midi->data1, data2});
            } else {
                target_->midi(time, midi->channel, midi->status, midi->data1, data2);
            }
        } else if (std::holds_alternative<AllNotesOffAsk>(ask)) {
            if (state.live.routing()) {
                for (std::uint8_t channel = 0; channel < 16; ++channel) {
                    state.live.send(due, {static_cast<std::uint8_t>(0xB0 + channel), 123, 0});
                }
            } else {
                target_->reset();
            }
        } else if (auto* level = std::get_if<LevelAsk>(&ask)) {
            target_->level(time, level->channel, level->db);
        } else if (std::holds_alternative<PingAsk>(ask)) {
            pong(m, from);
        } else if (auto* video = std::get_if<VideoAsk>(&ask)) {
            if (!state.video.push(std::move(*video))) count_drop(state);
        } else if (auto* render = std::get_if<RenderAsk>(&ask)) {
            if (!state.render.push(std::move(*render))) count_drop(state);
        } else if (auto* preset = std::get_if<PresetAsk>(&ask)) {
            if (!state.preset.push(std::move(*preset))) count_drop(state);
        } else if (auto* picture = std::get_if<PictureAsk>(&ask)) {
            start_picture_thread(state, std::move(picture->args), picture->from);
        }
    }

    // Answered from the listening socket at once, whatever the time tag.
    void pong(const Message& ping, const Peer& from) {
        std::vector<Arg> args;
        args.reserve(2 + ping.args.size());
        args.emplace_back(std::int32_t{7});
        args.emplace_back(name_);
        args.insert(args.end(), ping.args.begin(), ping.args.end());
        const Result<std::vector<std::uint8_t>> bytes = encode("/cv/pong", args);
        if (bytes) state_->socket.send(*bytes, from);
    }

    std::shared_ptr<LinkState> state_;
    std::unique_ptr<Target> target_;
    std::string name_;
};

}  // namespace

double due_offset(std::optional<TimeTag> tag, std::int64_t wall_seconds, std::int64_t wall_nanos) {
    if (!tag) return 0;
    // A wall clock before 1970 counts as exactly 1970.
    if (wall_seconds < 0) wall_seconds = wall_nanos = 0;
    const std::int64_t now_seconds = wall_seconds + kSeconds1900To1970;
    const auto tag_seconds = static_cast<std::int64_t>(*tag >> 32);
    const double tag_fraction = static_cast<double>(*tag & 0xFFFF'FFFFu) * 0x1p-32;
    // Whole seconds apart first, so that the fraction keeps its precision.
    const double d = static_cast<double>(tag_seconds - now_seconds) +
                     (tag_fraction - static_cast<double>(wall_nanos) * 1e-9);
    if (!(d >= 0) || d > kMaxAheadSeconds) return 0;
    return d;
}

std::uint64_t due_samples(std::uint64_t now, std::uint64_t delay, double offset, double rate) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const double ahead = offset * rate;
    std::uint64_t ahead_samples = 0;
    if (ahead >= 18446744073709551616.0) {
        ahead_samples = kMax;
    } else if (ahead > 0) {
        ahead_samples = static_cast<std::uint64_t>(ahead);
    }
    std::uint64_t t = now;
    t = t > kMax - delay ? kMax : t + delay;
    return t > kMax - ahead_samples ? kMax : t + ahead_samples;
}

Result<OscIn> listen(std::uint16_t port, std::unique_ptr<Target> target, std::string name) {
    Result<Socket> socket = Socket::loopback(port);
    if (!socket) return Error{socket.error()};
    // Receives block, but never for long: the thread looks at its stop flag
    // after every time-out, so the link can always be dropped.
    const timeval timeout{0, static_cast<suseconds_t>(std::chrono::microseconds(kReceiveTimeout).count())};
    if (::setsockopt(socket->fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        return Error{system_text(errno)};
    }
    // A bigger receive buffer holds a burst of notes that arrives while the
    // thread is busy, and the system counts what it drops all the same. Both
    // are wishes: a refusal leaves the link as it was.
    const int buffer_bytes = kReceiveBufferBytes;
    (void)::setsockopt(socket->fd(), SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
    const int count_overflow = 1;
    (void)::setsockopt(socket->fd(), SOL_SOCKET, SO_RXQ_OVFL, &count_overflow, sizeof count_overflow);
    const Result<std::uint16_t> bound = socket->port();
    if (!bound) return Error{bound.error()};

    auto state = std::make_shared<LinkState>(std::move(*socket));
    std::thread thread;
    try {
        thread = std::thread([receiver = Receiver(state, std::move(target), std::move(name))]() mutable {
            receiver.run();
        });
    } catch (const std::system_error& e) {
        fatal(std::string("The OSC receive thread could not be started: ") + e.what());
    }
    return OscIn(std::move(state), std::move(thread), *bound);
}

OscIn::OscIn(std::shared_ptr<LinkState> state, std::thread thread, std::uint16_t port)
    : state_(std::move(state)), thread_(std::move(thread)), port_(port) {}

OscIn::OscIn(OscIn&&) noexcept = default;

OscIn& OscIn::operator=(OscIn&& other) noexcept {
    if (this != &other) {
        stop();
        state_ = std::move(other.state_);
        thread_ = std::move(other.thread_);
        port_ = other.port_;
    }
    return *this;
}

OscIn::~OscIn() { stop(); }

void OscIn::stop() {
    if (!state_) return;
    route(std::nullopt);
    // The flag goes up before the wake-up, so the woken thread always sees it.
    state_->stop.store(true);
    bool woken = false;
    if (const Result<Socket> socket = Socket::loopback(0)) {
        const Result<std::vector<std::uint8_t>> bytes = encode("/cv/stop", {});
        woken = bytes && socket->send(*bytes, Peer::loopback(port_));
    }
    // Without the datagram, shutting the socket down ends a blocked receive;
    // the receive time-out remains in case neither works.
    if (!woken) ::shutdown(state_->socket.fd(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    state_.reset();
}

std::optional<VideoAsk> OscIn::take_video() { return state_->video.try_take(); }
std::optional<RenderAsk> OscIn::take_render() { return state_->render.try_take(); }
std::optional<PresetAsk> OscIn::take_preset() { return state_->preset.try_take(); }

void OscIn::route(std::optional<Sink> sink) { state_->live.route(std::move(sink)); }

std::uint64_t OscIn::dropped() const { return state_->dropped->load(std::memory_order_relaxed); }

std::uint64_t OscIn::lost() const { return state_->lost.load(std::memory_order_relaxed); }

}  // namespace corvalune::osc
