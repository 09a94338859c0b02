#pragma once

// TCP sockets made close-on-exec from the system call that makes them.
// Asio's own open and accept leave the flag off, so a child the host starts
// meanwhile (`subprocess.Popen(close_fds=False)`, a `preexec_fn` child)
// would hold the engine's connections and listeners.

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>

namespace ralo_runtime {

// Opens `s` (a socket or an acceptor) for `protocol`.
template <class Socket>
void open_cloexec(Socket& s, const boost::asio::ip::tcp& protocol, boost::system::error_code& ec) {
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) {
        ec.assign(errno, boost::system::system_category());
        return;
    }
    s.assign(protocol, fd, ec);
    if (ec) ::close(fd);
}

// A connection waiting on `acceptor` (after its wait for reading), or an
// unopened socket with `ec` set: would_block when another took it first.
inline boost::asio::ip::tcp::socket accept_cloexec(boost::asio::ip::tcp::acceptor& acceptor,
                                                    boost::system::error_code& ec) {
    boost::asio::ip::tcp::socket out(acceptor.get_executor());
    int fd;
    do {
        fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        ec.assign(errno == EAGAIN ? EWOULDBLOCK : errno, boost::system::system_category());
        return out;
    }
    const auto local = acceptor.local_endpoint(ec);
    if (!ec) out.assign(local.protocol(), fd, ec);
    if (ec) ::close(fd);
    return out;
}

}  // namespace ralo_runtime
