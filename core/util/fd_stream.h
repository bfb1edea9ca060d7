#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <optional>

// A connected, blocking socket as a synchronous stream for Boost.Beast's readers and writers.
// Asio's own sockets wait out SO_RCVTIMEO/SO_SNDTIMEO with an unbounded poll; this stream
// reports them as `timed_out` instead, so a silent peer cannot hold a thread forever. A read
// deadline bounds a whole exchange, which a peer trickling one byte at a time would otherwise
// stretch without end. It does not own the descriptor.
namespace kivo_core::util {

class FdStream {
  public:
    explicit FdStream(int fd) : fd_(fd) {}

    int fd() const { return fd_; }

    // Sets the receive and send time limits of the socket (zero: no limit).
    bool set_timeouts(std::chrono::milliseconds read, std::chrono::milliseconds write) {
        return set_timeout(SO_RCVTIMEO, read) && set_timeout(SO_SNDTIMEO, write);
    }

    // Every later read fails with `timed_out` once `deadline` has passed (none: no deadline).
    void set_read_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
        deadline_ = deadline;
    }

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
        const auto b = first(buffers);
        ec = {};
        if (b.size() == 0) return 0;
        for (;;) {
            if (deadline_ && !wait_readable(ec)) return 0;
            const auto n = ::recv(fd_, b.data(), b.size(), 0);
            if (n > 0) return static_cast<std::size_t>(n);
            if (n == 0) {
                ec = boost::asio::error::eof;
                return 0;
            }
            if (errno == EINTR) continue;
            ec = errno == EAGAIN || errno == EWOULDBLOCK
                     ? boost::system::error_code(boost::asio::error::timed_out)
                     : boost::system::error_code(errno, boost::system::system_category());
            return 0;
        }
    }

    // All of `buffers` (up to kMaxGather pieces) in one send: a response's status line, fields
    // and body then leave as one segment instead of one each, and its reader wakes once.
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
        std::array<iovec, kMaxGather> pieces{};
        std::size_t count = 0;
        const auto end = boost::asio::buffer_sequence_end(buffers);
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end && count < kMaxGather;
             ++it) {
            const boost::asio::const_buffer b = *it;
            if (b.size() != 0) pieces[count++] = {const_cast<void*>(b.data()), b.size()};
        }
        ec = {};
        if (count == 0) return 0;
        msghdr message{};
        message.msg_iov = pieces.data();
        message.msg_iovlen = count;
        for (;;) {
            const auto n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            ec = errno == EAGAIN || errno == EWOULDBLOCK
                     ? boost::system::error_code(boost::asio::error::timed_out)
                     : boost::system::error_code(errno, boost::system::system_category());
            return 0;
        }
    }

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        boost::system::error_code ec;
        const auto n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers) {
        boost::system::error_code ec;
        const auto n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

  private:
    static constexpr std::size_t kMaxGather = 16;

    // Waits until the socket is readable or the deadline passes (then `timed_out`).
    bool wait_readable(boost::system::error_code& ec) {
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                *deadline_ - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ec = boost::asio::error::timed_out;
                return false;
            }
            pollfd p{fd_, POLLIN, 0};
            const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
            if (n > 0) return true;
            if (n < 0 && errno != EINTR) {
                ec = boost::system::error_code(errno, boost::system::system_category());
                return false;
            }
        }
    }

    template <class Buffers>
    static auto first(const Buffers& buffers) {
        auto it = boost::asio::buffer_sequence_begin(buffers);
        const auto end = boost::asio::buffer_sequence_end(buffers);
        using B = std::remove_cvref_t<decltype(*it)>;
        for (; it != end; ++it) {
            B b = *it;
            if (b.size() != 0) return b;
        }
        return B{};
    }

    bool set_timeout(int option, std::chrono::milliseconds d) {
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(d.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
        return ::setsockopt(fd_, SOL_SOCKET, option, &tv, sizeof tv) == 0;
    }

    int fd_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace kivo_core::util
