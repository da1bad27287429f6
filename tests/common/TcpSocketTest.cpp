// TcpSocket: a send to a peer that has gone fails instead of ending the process.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/TcpSocket.h"

namespace {

TEST(TcpSocket, SendToAClosedPeerFailsWithoutEndingTheProcess) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    TcpSocket socket(ends[0]);
    ::close(ends[1]);
    // The default action of SIGPIPE would end the test program here.
    EXPECT_FALSE(socket.sendAll("x", 1));
    EXPECT_FALSE(socket.sendAll("y", 1));
}

}  // namespace
