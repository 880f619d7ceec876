/*
 * Wraps IPv4 UDP sockets bound to 127.0.0.1. Peer builds and reads socket addresses, Socket owns
 * one file descriptor and closes it on destruction or move-assignment, and answer sends one
 * encoded reply from a short-lived socket of its own. Socket::loopback binds a fresh socket and
 * turns each failure into readable Error text, and a port already taken gets a text of its own.
 */
#include "app/osc/socket.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "app/osc/codec.hpp"

namespace corvalune::osc {

Peer Peer::loopback(std::uint16_t port) {
    Peer p;
    // sockaddr_storage is large enough for a sockaddr_in, and length records the IPv4 size so that
    // bind and sendto read only that part.
    auto& in = reinterpret_cast<sockaddr_in&>(p.address);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    p.length = sizeof(sockaddr_in);
    return p;
}

std::uint16_t Peer::port() const {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    // Any other family, including the zeroed default of an unset Peer, gives port 0.
    return 0;
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        // The descriptor already held is closed first. The other side is set to -1 so that its
        // destructor does not close the descriptor just taken over.
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

std::string system_text(int error) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not be in buffer.
    return ::strerror_r(error, buffer, sizeof buffer);
}

Result<Socket> Socket::loopback(std::uint16_t port) {
    // The descriptor is wrapped at once so that any early return after a failed bind closes it.
    Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.fd_ < 0) return Error{"port " + std::to_string(port) + " cannot be opened (" + system_text(errno) + ")"};
    const Peer at = Peer::loopback(port);
    if (::bind(s.fd_, reinterpret_cast<const sockaddr*>(&at.address), at.length) != 0) {
        // errno is saved before any strings are built, since building them could overwrite it.
        const int error = errno;
        if (error == EADDRINUSE) return Error{"port " + std::to_string(port) + " is in use by another program"};
        return Error{"port " + std::to_string(port) + " cannot be opened (" + system_text(error) + ")"};
    }
    return s;
}

Result<std::uint16_t> Socket::port() const {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return Error{system_text(errno)};
    Peer p;
    p.address = bound;
    p.length = length;
    return p.port();
}

bool Socket::send(std::span<const std::uint8_t> bytes, const Peer& to) const {
    const ssize_t sent = ::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&to.address), to.length);
    // False on a partial or failed send, including a full send buffer, since MSG_DONTWAIT makes
    // sendto return at once instead of waiting.
    return sent == static_cast<ssize_t>(bytes.size());
}

void answer(const Peer& to, std::string_view address, std::span<const Arg> args) {
    // Port 0 lets the system choose; the socket is closed when it leaves scope at any return
    // below.
    const Result<Socket> socket = Socket::loopback(0);
    if (!socket) return;
    const Result<std::vector<std::uint8_t>> bytes = encode(address, args);
    if (!bytes) return;
    socket->send(*bytes, to);
}

}  // namespace corvalune::osc
