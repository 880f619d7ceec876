#pragma once
// The OSC link with the composing application: a UDP port on 127.0.0.1 and
// one receive thread that turns each incoming message into an action.
//
// Notes, pedals and channel levels go to the player's render side (or, with
// routing on, notes and pedals to a sink at their due instants); pings are
// answered at once; preset, render and video asks wait in queues for the
// player window; a picture-colour ask is answered by a short thread of its
// own. Messages stamped with an OSC time tag are played that much later.
//
// Everything a flood of datagrams could pile up is bounded: each ask queue,
// the routed messages and the picture-colour threads, and (on the player's
// side) the notes waiting for the render side. What does not fit is dropped
// and counted. The socket asks for a receive buffer that holds a burst of
// several thousand notes; what the system still drops for want of room there
// it reports, and the link counts that too. Dropping the link never hangs: the stop datagram wakes
// the receive thread, a socket shutdown does when it cannot be sent, and a
// receive time-out ends the thread in any case.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/osc/asks.hpp"
#include "app/osc/live_out.hpp"
#include "app/osc/mailbox.hpp"
#include "app/osc/target.hpp"
#include "engine/util/result.hpp"

namespace corvalune::osc {

// Asks waiting for the window, per queue.
inline constexpr std::size_t kMaxAsks = 64;
// Picture-colour answers being worked out at once.
inline constexpr int kMaxPictureThreads = 4;
// The longest a blocked receive waits before it looks at the stop flag.
inline constexpr std::chrono::milliseconds kReceiveTimeout{250};
// Time tags further ahead than this are played at once.
inline constexpr double kMaxAheadSeconds = 3600;
// The receive buffer the socket asks for; the system may give less (Linux
// caps it at net.core.rmem_max unless the process may raise that).
inline constexpr int kReceiveBufferBytes = 4 << 20;

// What the link and its receive thread share.
struct LinkState;

class OscIn {
public:
    OscIn(OscIn&&) noexcept;
    OscIn& operator=(OscIn&&) noexcept;
    // Stops the link: routing off, the receive thread woken and joined.
    ~OscIn();

    // The port actually bound.
    std::uint16_t port() const { return port_; }

    // The oldest waiting ask of each kind, or none; never blocks.
    std::optional<VideoAsk> take_video();
    std::optional<RenderAsk> take_render();
    std::optional<PresetAsk> take_preset();

    // With a sink, note, controller and all-notes-off messages go to it at
    // their due instants instead of the render side; without one, routing is
    // off again. A previous sink gets sustain up and all notes off on every
    // channel.
    void route(std::optional<Sink> sink);

    // Asks, routed messages and picture-colour asks dropped for want of room.
    std::uint64_t dropped() const;
    // Datagrams the system dropped because the socket's receive buffer was
    // full, as far as it says (it tells with the next datagram read).
    std::uint64_t lost() const;

private:
    friend Result<OscIn> listen(std::uint16_t, std::unique_ptr<Target>, std::string);
    OscIn(std::shared_ptr<LinkState> state, std::thread thread, std::uint16_t port);
    void stop();

    std::shared_ptr<LinkState> state_;
    std::thread thread_;
    std::uint16_t port_ = 0;
};

// Binds 127.0.0.1 at port (0: the system chooses) and starts the receive
// thread, which plays into target and answers pings with name. Errors: "port
// {} is in use by another program", "port {} cannot be opened ({})", or the
// system's text when the socket cannot be set up.
Result<OscIn> listen(std::uint16_t port, std::unique_ptr<Target> target, std::string name);

// How far ahead of the wall clock a message's time tag lies, in seconds: 0
// without a tag, for a tag in the past, more than an hour ahead, or not a
// number. wall_seconds and wall_nanos are the wall clock since 1970.
double due_offset(std::optional<TimeTag> tag, std::int64_t wall_seconds, std::int64_t wall_nanos);

// The sample time at which a message due `offset` seconds from now plays:
// now + delay + the offset in samples, saturating.
std::uint64_t due_samples(std::uint64_t now, std::uint64_t delay, double offset, double rate);

}  // namespace corvalune::osc
