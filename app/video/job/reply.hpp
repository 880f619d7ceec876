#pragma once
// The video job's news to its requester, the composing application: one OSC
// message "/cv/video" with a status, a number and a text for each change of
// state. How a datagram travels is behind Post, so that the OSC link can
// send the replies from its own socket; the default sends each from a fresh
// UDP socket on the loopback address.
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace corvalune::video::hand {

// A requester's UDP address, IPv4 or IPv6.
struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;

    // 127.0.0.1 at a port: where the command line's --reply-port points.
    static Address loopback(std::uint16_t port);
    // A socket address as the system gives it; none for a family other than
    // IPv4 and IPv6 or a length that does not fit it.
    static std::optional<Address> from(const sockaddr* address, socklen_t length);

    int family() const { return storage.ss_family; }
};

// Sends one datagram to an address. Failures are the sender's to ignore:
// a requester that has gone must not disturb the job.
class Post {
public:
    virtual ~Post() = default;
    virtual void send(const Address& to, std::span<const std::uint8_t> datagram) = 0;
};

// Sends each datagram from a new UDP socket bound to the loopback address of
// the receiver's family (127.0.0.1 or ::1) at a port the system chooses, and
// closes it.
std::shared_ptr<Post> loopback_post();

// The OSC address of every reply.
inline constexpr std::string_view kReplyAddress = "/cv/video";

// Sends "/cv/video" with the status (a string), the number (an int32) and
// the text (a string) when there is an address; nothing otherwise. Every
// failure is ignored.
void reply(Post& post, const std::optional<Address>& to, std::string_view status, std::int32_t number,
           std::string_view text);

}  // namespace corvalune::video::hand
