#pragma once
// UDP sockets of the composer link, on the loopback address only.
//
// The link listens on 127.0.0.1 and answers from it; nothing here binds any
// other address, so the link cannot be reached from another machine.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "app/osc/message.hpp"
#include "engine/util/result.hpp"

namespace corvalune::osc {

// The socket address of whoever sent a datagram (IPv4 or IPv6).
struct Peer {
    sockaddr_storage address{};
    socklen_t length = 0;

    // 127.0.0.1 at port.
    static Peer loopback(std::uint16_t port);
    std::uint16_t port() const;
};

// A UDP socket, closed on drop.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    // A socket bound to 127.0.0.1 at port (0: the system chooses). The error
    // says whether the port is taken by another program.
    static Result<Socket> loopback(std::uint16_t port);

    int fd() const { return fd_; }
    // The port actually bound, or the system's error text.
    Result<std::uint16_t> port() const;

    // Sends one datagram without waiting for room; false when it was not sent.
    bool send(std::span<const std::uint8_t> bytes, const Peer& to) const;

private:
    int fd_ = -1;
};

// The system's text for an error number.
std::string system_text(int error);

// Encodes one message and sends it to `to` from a socket of its own, bound to
// 127.0.0.1 with a port the system chooses and closed straight after. Nothing
// is sent when the socket cannot be bound or the message cannot be encoded;
// a failed send is ignored: an answer is a courtesy the asker may miss.
void answer(const Peer& to, std::string_view address, std::span<const Arg> args);

}  // namespace corvalune::osc
