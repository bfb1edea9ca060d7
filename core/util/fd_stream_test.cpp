/*
 * Checks FdStream's gathered send over a real AF_UNIX socket pair: the stream writes into end `a`,
 * while the test drains or closes end `b` to play the peer.
 */
#include "core/util/fd_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <string>

#include "core/util/fd.h"

namespace kivo_core::util {
namespace {

struct SocketPair {
    SocketPair() {
        int fds[2] = {-1, -1};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a = UniqueFd(fds[0]);
        b = UniqueFd(fds[1]);
    }
    // Blocks until at least `want` bytes have arrived, and stops early at end of stream or on an
    // error. A stream socket may split one send, hence the loop.
    std::string read_available(std::size_t want) {
        std::string out;
        char buf[256];
        while (out.size() < want) {
            const auto n = ::recv(b.get(), buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    UniqueFd a;
    UniqueFd b;
};

TEST(FdStream, OneWriteSendsEveryPieceInOrderAndSkipsEmptyOnes) {
    SocketPair pair;
    FdStream stream(pair.a.get());
    const std::array<boost::asio::const_buffer, 4> pieces{
        boost::asio::buffer("HTTP/1.1 ", 9), boost::asio::const_buffer(), boost::asio::buffer("200", 3),
        boost::asio::buffer(" OK\r\n", 5)};
    boost::system::error_code ec;
    // 9 + 0 + 3 + 5 bytes: the empty piece takes no slot and adds nothing to the count.
    EXPECT_EQ(stream.write_some(pieces, ec), 17u);
    EXPECT_FALSE(ec);
    EXPECT_EQ(pair.read_available(17), "HTTP/1.1 200 OK\r\n");
}

TEST(FdStream, AWriteToAClosedPeerIsAnErrorNotASignal) {
    SocketPair pair;
    // Closed before the write, so the send meets a peer that is already gone and must report
    // EPIPE.
    pair.b.reset();
    FdStream stream(pair.a.get());
    const std::array<boost::asio::const_buffer, 2> pieces{boost::asio::buffer("a", 1),
                                                          boost::asio::buffer("b", 1)};
    boost::system::error_code ec;
    EXPECT_EQ(stream.write_some(pieces, ec), 0u);
    EXPECT_EQ(ec, boost::system::error_code(EPIPE, boost::system::system_category()));
}

}  // namespace
}  // namespace kivo_core::util
