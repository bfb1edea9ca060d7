#include "daemon/http/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "core/util/fd_stream.h"
#include "core/util/log.h"
#include "daemon/http/loopback_guard.h"

namespace kivo_daemon::http {

namespace beast_http = boost::beast::http;
using kivo_core::util::FdStream;
using kivo_core::util::MutexLock;

namespace {

constexpr std::string_view kTarget = "kivo_daemon::http";
constexpr std::string_view kRoutesTarget = "kivo_daemon::routes";

bool is_protocol_error(const boost::system::error_code& ec) {
    return ec.category() == beast_http::make_error_code(beast_http::error::bad_target).category() &&
           ec != beast_http::error::end_of_stream && ec != beast_http::error::partial_message;
}

// Writes `res` (headers only for a HEAD request); false when the peer is gone.
bool write_response(FdStream& stream, const Response& res, unsigned version, bool head,
                    bool keep_alive) {
    beast_http::response<beast_http::string_body> out{static_cast<beast_http::status>(res.status),
                                                      version};
    if (!res.content_type.empty()) out.set(beast_http::field::content_type, res.content_type);
    for (const auto& [name, value] : res.headers) out.insert(name, value);
    out.body() = res.body;
    out.keep_alive(keep_alive);
    out.prepare_payload();
    boost::system::error_code ec;
    if (head) {
        beast_http::response_serializer<beast_http::string_body> sr(out);
        beast_http::write_header(stream, sr, ec);
    } else {
        beast_http::write(stream, out, ec);
    }
    return !ec;
}

bool send_all(FdStream& stream, std::string_view bytes) {
    while (!bytes.empty()) {
        boost::system::error_code ec;
        const auto n = stream.write_some(boost::asio::buffer(bytes.data(), bytes.size()), ec);
        if (ec || n == 0) return false;
        bytes.remove_prefix(n);
    }
    return true;
}

// The head of a streamed answer: no length, so HTTP/1.1 gets chunked framing (the client can
// tell a finished stream from a broken connection) and HTTP/1.0 a body that ends with the
// connection. The connection is not kept: the stream's end is the connection's end.
bool write_stream_head(FdStream& stream, const Response& res, unsigned version) {
    beast_http::response<beast_http::empty_body> out{static_cast<beast_http::status>(res.status),
                                                     version};
    if (!res.content_type.empty()) out.set(beast_http::field::content_type, res.content_type);
    for (const auto& [name, value] : res.headers) out.insert(name, value);
    out.keep_alive(false);
    if (version >= 11) out.chunked(true);
    beast_http::response_serializer<beast_http::empty_body> sr(out);
    boost::system::error_code ec;
    beast_http::write_header(stream, sr, ec);
    return !ec;
}

class SocketStreamWriter final : public StreamWriter {
  public:
    SocketStreamWriter(FdStream& stream, bool chunked, std::stop_token stop)
        : stream_(stream), chunked_(chunked), stop_(std::move(stop)) {}

    bool write(std::string_view bytes) override {
        if (broken_) return false;
        if (bytes.empty()) return true;  // an empty chunk would end the body
        if (chunked_) {
            std::string framed = fmt::format("{:x}\r\n", bytes.size());
            framed.append(bytes).append("\r\n");
            broken_ = !send_all(stream_, framed);
        } else {
            broken_ = !send_all(stream_, bytes);
        }
        return !broken_;
    }
    std::stop_token stop_token() const override { return stop_; }

    // Ends a chunked body cleanly; nothing to do for a body that ends with the connection.
    void finish() {
        if (chunked_ && !broken_) broken_ = !send_all(stream_, "0\r\n\r\n");
    }

  private:
    FdStream& stream_;
    const bool chunked_;
    const std::stop_token stop_;
    bool broken_ = false;
};

// Watches a streaming connection for the client's hang-up, which a producer waiting on
// something else would otherwise notice only at its next write.
class HangUpWatch {
  public:
    HangUpWatch(int fd, std::stop_source on_hang_up)
        : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (wake_ < 0) kivo_core::util::fatal("http server: eventfd");
        thread_ = std::thread([this, fd, on_hang_up]() mutable {
            for (;;) {
                pollfd fds[2] = {{fd, POLLRDHUP, 0}, {wake_, POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    return;
                }
                if (fds[1].revents != 0) return;
                if (fds[0].revents != 0) {
                    on_hang_up.request_stop();
                    return;
                }
            }
        });
    }
    ~HangUpWatch() {
        const uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
        thread_.join();
        ::close(wake_);
    }
    HangUpWatch(const HangUpWatch&) = delete;
    HangUpWatch& operator=(const HangUpWatch&) = delete;

  private:
    int wake_;
    std::thread thread_;
};

// Closes after an early refusal without resetting the connection: unread request bytes left
// in the socket would make the kernel answer with a reset, which can destroy the refusal
// before the client reads it. So stop sending, then read and drop what the client still
// sends, within the read time-out and a bound.
void linger_before_close(FdStream& stream) {
    ::shutdown(stream.fd(), SHUT_WR);
    char sink[64 * 1024];
    std::uint64_t dropped = 0;
    boost::system::error_code ec;
    while (dropped < 64ull * 1024 * 1024) {
        const auto n = stream.read_some(boost::asio::buffer(sink), ec);
        if (ec) break;
        dropped += n;
    }
}

Request make_request(beast_http::request<beast_http::string_body> message) {
    Request req;
    const std::string_view target(message.target().data(), message.target().size());
    const auto q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    req.message = std::move(message);
    return req;
}

}  // namespace

Server::Server(int listen_fd, Router router, ServerOptions options)
    : listen_fd_(listen_fd),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      router_(std::move(router)),
      options_(options) {
    if (wake_fd_ < 0) kivo_core::util::fatal("http server: eventfd");
    // A connection reset between poll and accept must not leave the acceptor blocked.
    const int flags = ::fcntl(listen_fd_, F_GETFL);
    if (flags >= 0) ::fcntl(listen_fd_, F_SETFL, flags | O_NONBLOCK);
}

Server::~Server() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    ::close(wake_fd_);
}

std::expected<void, std::string> Server::run(std::stop_token stop) {
    std::stop_callback wake(stop, [this] {
        const uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
        MutexLock lock(mu_);
        slot_freed_.notify_all();
    });
    std::expected<void, std::string> outcome;
    while (!stop.stop_requested()) {
        if (!wait_for_slot(stop)) break;
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            outcome = std::unexpected(std::error_code(errno, std::system_category()).message());
            break;
        }
        if (fds[1].revents != 0 || stop.stop_requested()) break;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED ||
                err == EPROTO) {
                continue;
            }
            // Out of descriptors or memory: back off instead of spinning on a ready listener.
            kivo_core::log::warn(kTarget, "accept не удался",
                                 {{"e", std::error_code(err, std::system_category()).message()}});
            pollfd w{wake_fd_, POLLIN, 0};
            ::poll(&w, 1, 100);
            continue;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        FdStream(fd).set_timeouts(options_.read_timeout, options_.write_timeout);
        MutexLock lock(mu_);
        reap_locked();
        auto slot = connections_.insert(connections_.end(), Slot{});
        slot->conn = std::make_unique<Connection>();
        Connection& c = *slot->conn;
        {
            MutexLock clock(c.mu);
            c.fd = fd;
        }
        ++live_;
        try {
            slot->thread = std::thread([this, slot, &c, fd] { serve(slot, c, fd); });
        } catch (const std::system_error& e) {
            kivo_core::log::warn(kTarget, "поток соединения не создан — соединение закрыто",
                                 {{"e", e.what()}});
            ::close(fd);
            connections_.erase(slot);
            --live_;
        }
    }
    ::close(listen_fd_);
    listen_fd_ = -1;
    drain();
    return outcome;
}

bool Server::wait_for_slot(const std::stop_token& stop) {
    MutexLock lock(mu_);
    while (live_ >= options_.max_connections) {
        if (stop.stop_requested()) return false;
        slot_freed_.wait(lock);
    }
    return !stop.stop_requested();
}

void Server::reap_locked() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->done) {
            // The thread has nothing left to do but return.
            it->thread.join();
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

void Server::drain() {
    draining_ = true;
    {
        MutexLock lock(mu_);
        for (auto& slot : connections_) {
            Connection& c = *slot.conn;
            MutexLock clock(c.mu);
            // An idle connection is waiting for a request that may never come: end the wait.
            // A busy one finishes its answer and then sees draining_; a stream, which has no
            // end of its own, is told to end, and so is a handler waiting on the request's stop.
            if (!c.busy && c.fd >= 0) ::shutdown(c.fd, SHUT_RD);
            c.stream_stop.request_stop();
        }
    }
    // A client that takes its answer slowly, or not at all, must not hold the process: past
    // the limit every socket still open is shut, which ends any read or write on it at once.
    // A handler's own waits end on the request's stop token (requested above) or their
    // deadlines, so every thread then ends on its own.
    {
        MutexLock lock(mu_);
        const auto until = std::chrono::steady_clock::now() + options_.drain_limit;
        while (live_ > 0 && std::chrono::steady_clock::now() < until) {
            slot_freed_.wait_until(lock, until);
        }
        if (live_ > 0) {
            kivo_core::log::warn(kTarget, "drain: соединения не завершились в срок — сокеты закрыты",
                                 {{"left", live_}});
            for (auto& slot : connections_) {
                Connection& c = *slot.conn;
                MutexLock clock(c.mu);
                if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
            }
        }
    }
    std::vector<std::thread> threads;
    {
        MutexLock lock(mu_);
        for (auto& slot : connections_) threads.push_back(std::move(slot.thread));
    }
    for (auto& t : threads) {
        if (t.joinable()) t.join();
    }
    MutexLock lock(mu_);
    connections_.clear();
}

bool Server::begin_idle(Connection& c) {
    MutexLock lock(c.mu);
    if (draining_) return false;
    c.busy = false;
    return true;
}

void Server::mark_busy(Connection& c) {
    MutexLock lock(c.mu);
    c.busy = true;
}

void Server::finish(std::list<Slot>::iterator slot, Connection& c) {
    {
        MutexLock lock(c.mu);
        ::shutdown(c.fd, SHUT_RDWR);
        ::close(c.fd);
        c.fd = -1;
    }
    MutexLock lock(mu_);
    slot->done = true;
    --live_;
    slot_freed_.notify_all();
}

void Server::stream_response(FdStream& stream, Connection& c, const Response& res,
                             unsigned version) {
    if (!write_stream_head(stream, res, version)) return;
    HangUpWatch watch(stream.fd(), c.stream_stop);
    SocketStreamWriter writer(stream, version >= 11, c.stream_stop.get_token());
    try {
        res.stream(writer);
    } catch (const std::exception& e) {
        // The head is out: all that is left is to close without ending the body cleanly.
        kivo_core::log::error(kRoutesTarget, "поток ответа упал — соединение закрыто",
                              {{"e", e.what()}});
        return;
    } catch (...) {
        kivo_core::log::error(kRoutesTarget, "поток ответа упал — соединение закрыто",
                              {{"e", "unknown exception"}});
        return;
    }
    writer.finish();
}

void Server::serve(std::list<Slot>::iterator slot, Connection& c, int fd) {
    FdStream stream(fd);
    boost::beast::flat_buffer buffer;
    while (begin_idle(c)) {
        beast_http::request_parser<beast_http::string_body> parser;
        parser.header_limit(64 * 1024);
        parser.body_limit(options_.body_limit);
        boost::system::error_code ec;
        beast_http::read_header(stream, buffer, parser, ec);
        if (ec == beast_http::error::body_limit) {
            mark_busy(c);
            write_response(
                stream, plain_text(413, "Failed to buffer the request body: length limit exceeded"),
                parser.get().version(), false, false);
            linger_before_close(stream);
            break;
        }
        if (ec) {
            if (is_protocol_error(ec)) {
                write_response(stream, plain_text(400, ""), 11, false, false);
                linger_before_close(stream);
            }
            break;
        }
        mark_busy(c);
        if (!parser.is_done()) beast_http::read(stream, buffer, parser, ec);
        const unsigned version = parser.get().version();
        if (ec == beast_http::error::body_limit) {
            write_response(
                stream, plain_text(413, "Failed to buffer the request body: length limit exceeded"),
                version, false, false);
            linger_before_close(stream);
            break;
        }
        if (ec) {
            if (is_protocol_error(ec)) {
                write_response(
                    stream, plain_text(400, "Failed to buffer the request body: " + ec.message()),
                    version, false, false);
                linger_before_close(stream);
            }
            break;
        }
        Request req = make_request(parser.release());
        req.stop = c.stream_stop.get_token();
        const bool head = req.method() == Verb::head;
        const bool keep_alive = req.message.keep_alive();
        Response res;
        if (auto refusal = refuse_non_loopback(req)) {
            res = std::move(*refusal);
        } else {
            try {
                res = router_.dispatch(req);
            } catch (const std::exception& e) {
                kivo_core::log::error(kRoutesTarget,
                                      "обработчик упал — соединение закрыто без ответа",
                                      {{"e", e.what()}, {"path", req.path}});
                break;
            } catch (...) {
                kivo_core::log::error(kRoutesTarget,
                                      "обработчик упал — соединение закрыто без ответа",
                                      {{"e", "unknown exception"}, {"path", req.path}});
                break;
            }
        }
        if (res.stream) {
            if (head) {
                write_stream_head(stream, res, version);
            } else {
                stream_response(stream, c, res, version);
            }
            break;
        }
        const bool again = keep_alive && !draining_;
        if (!write_response(stream, res, version, head, again) || !again) break;
    }
    finish(slot, c);
}

}  // namespace kivo_daemon::http
