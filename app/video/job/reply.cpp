/*
 * Implements the reply side of a video job: building requester addresses, a Post that sends each
 * datagram from a fresh loopback socket, and reply, which encodes one OSC message and hands it to
 * a Post. reply does nothing without an address or when encoding fails, and LoopbackPost drops
 * every socket, bind or send failure without a trace.
 */
#include "app/video/job/reply.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/osc/codec.hpp"

namespace corvalune::video::hand {

namespace {

class LoopbackPost final : public Post {
public:
    void send(const Address& to, std::span<const std::uint8_t> datagram) override {
        const int family = to.family();
        // The socket matches the receiver's family, so an IPv6 address is sent from ::1 and any
        // other from 127.0.0.1.
        const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        sockaddr_storage self{};
        socklen_t self_length = 0;
        if (family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&self);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            self_length = sizeof(sockaddr_in6);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&self);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            self_length = sizeof(sockaddr_in);
        }
        // Binding with port 0 makes the datagram leave from the loopback address on a port the
        // system picks; when bind fails, nothing is sent. MSG_NOSIGNAL keeps a failed send from
        // raising SIGPIPE.
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&self), self_length) == 0) {
            (void)::sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&to.storage), to.length);
        }
        ::close(fd);
    }
};

}  // namespace

Address Address::loopback(std::uint16_t port) {
    Address out;
    auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    out.length = sizeof(sockaddr_in);
    return out;
}

std::optional<Address> Address::from(const sockaddr* address, socklen_t length) {
    if (address == nullptr) return std::nullopt;
    // A length shorter than the family's structure is refused. A longer one is cut to the
    // structure's size, so length always matches the family.
    const bool v4 = address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in));
    const bool v6 = address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6));
    if (!v4 && !v6) return std::nullopt;
    Address out;
    out.length = v4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    std::memcpy(&out.storage, address, out.length);
    return out;
}

std::shared_ptr<Post> loopback_post() { return std::make_shared<LoopbackPost>(); }

void reply(Post& post, const std::optional<Address>& to, std::string_view status, std::int32_t number,
           std::string_view text) {
    if (!to) return;
    const Result<std::vector<std::uint8_t>> message =
        osc::encode(kReplyAddress, {osc::Arg(std::string(status)), osc::Arg(number), osc::Arg(std::string(text))});
    if (!message.ok()) return;
    post.send(*to, *message);
}

}  // namespace corvalune::video::hand
