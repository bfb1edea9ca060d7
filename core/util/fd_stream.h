#pragma once

#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>

// A connected, blocking socket as a synchronous stream for Boost.Beast's readers and writers.
// Asio's own sockets wait out SO_RCVTIMEO/SO_SNDTIMEO with an unbounded poll; this stream
// reports them as `timed_out` instead, so a silent peer cannot hold a thread forever. It does
// not own the descriptor.
namespace kivo_core::util {

class FdStream {
  public:
    explicit FdStream(int fd) : fd_(fd) {}

    int fd() const { return fd_; }

    // Sets the receive and send time limits of the socket (zero: no limit).
    bool set_timeouts(std::chrono::milliseconds read, std::chrono::milliseconds write) {
        return set_timeout(SO_RCVTIMEO, read) && set_timeout(SO_SNDTIMEO, write);
    }

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
        const auto b = first(buffers);
        ec = {};
        if (b.size() == 0) return 0;
        for (;;) {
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

    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
        const auto b = first(buffers);
        ec = {};
        if (b.size() == 0) return 0;
        for (;;) {
            const auto n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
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
};

}  // namespace kivo_core::util
