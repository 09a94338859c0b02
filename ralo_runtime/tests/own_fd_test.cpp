// A descriptor the host closed and opened again under the same number is
// no longer the engine's: it is not taken for its own, and closing it
// leaves the host's alone.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ralo_runtime/detail/own_fd.hpp"

namespace own_fd_test {
namespace {

using ralo_runtime::detail::OwnFd;

struct Case {
    const char* name;
    bool replace;  // the host puts one of its own sockets under the number
};

TEST(OwnFd, ANumberTheHostReusedIsLeftAlone) {
    for (const Case c : {Case{"kept", false}, Case{"reused", true}}) {
        SCOPED_TRACE(c.name);
        int ours[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ours), 0);
        OwnFd fd = OwnFd::of(ours[0]);
        int host[2] = {-1, -1};
        if (c.replace) {
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, host), 0);
            ASSERT_EQ(::dup3(host[0], ours[0], O_CLOEXEC), ours[0]);  // closes ours, reuses the number
        }
        EXPECT_EQ(fd.still_ours(), !c.replace);
        fd.close();
        EXPECT_TRUE(fd.empty());
        // Closed when it was ours; open still (the host's) when it was not.
        EXPECT_EQ(::fcntl(ours[0], F_GETFD) >= 0, c.replace);
        if (c.replace) {
            ::close(ours[0]);
            ::close(host[0]);
            ::close(host[1]);
        }
        ::close(ours[1]);
    }
}

}  // namespace
}  // namespace own_fd_test
