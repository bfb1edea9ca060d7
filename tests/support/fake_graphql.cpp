/*
 * Runs a small blocking HTTP server for tests. One thread accepts connections and starts a further
 * thread for each, which reads requests in a loop, has next_reply record them and choose an
 * answer, and then plays that answer with its delay, early close or padding. The script, the
 * records and the set of open sockets are shared under mu_, while stopping_ is an atomic that the
 * loops poll. Shutdown depends on waking each kind of blocked call (accept, socket I/O, delay)
 * before joining the threads.
 */
#include "tests/support/fake_graphql.h"

#include <algorithm>

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <strings.h>

namespace kivo_test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using kivo_core::util::MutexLock;

// The calls on these sockets are synchronous, so nothing runs the io_context. It is declared
// before the acceptor because the acceptor is built from it.
struct FakeGraphql::Impl {
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
};

FakeReply FakeReply::json(std::string body, unsigned status) {
    FakeReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

FakeReply FakeReply::dropped() {
    FakeReply r;
    r.drop = Drop::BeforeReply;
    return r;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        // The sizes must match first: comparing only the first n.size() characters would let a
        // field "Retry" answer for "Retry-After".
        if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
    }
    return std::nullopt;
}

FakeGraphql::FakeGraphql() : impl_(std::make_unique<Impl>()) {
    // Port 0 lets the kernel pick a free port, which is read back after the bind. Listening starts
    // before the accept thread does, so a client can connect as soon as the constructor returns.
    const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
    impl_->acceptor.open(at.protocol());
    impl_->acceptor.bind(at);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeGraphql::~FakeGraphql() {
    // Set before the notify and the shutdowns, so that a thread they wake finds the flag already
    // true and leaves its loop.
    stopping_ = true;
    {
        MutexLock lock(mu_);
        wake_.notify_all();
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Wakes the blocked accept (Linux answers it with an error once the socket is shut down).
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    // The accept thread is the one that adds to connections_, so it is joined before that list is
    // taken.
    acceptor_.join();
    std::vector<std::thread> threads;
    {
        MutexLock lock(mu_);
        // The threads are moved out and joined without the lock, because serve takes mu_ on its
        // way out and would otherwise deadlock with the join.
        threads.swap(connections_);
    }
    for (auto& t : threads) t.join();
}

std::string FakeGraphql::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void FakeGraphql::push(FakeReply reply) {
    MutexLock lock(mu_);
    script_.push_back(std::move(reply));
}

void FakeGraphql::set_handler(std::function<FakeReply(const RecordedRequest&)> handler) {
    MutexLock lock(mu_);
    handler_ = std::move(handler);
}

std::vector<RecordedRequest> FakeGraphql::requests() const {
    MutexLock lock(mu_);
    return requests_;
}

size_t FakeGraphql::request_count() const {
    MutexLock lock(mu_);
    return requests_.size();
}

size_t FakeGraphql::connection_count() const {
    MutexLock lock(mu_);
    // Finished threads stay in the list until destruction, which is why its size counts accepted
    // connections and not open ones.
    return connections_.size();
}

void FakeGraphql::accept_loop() {
    while (!stopping_) {
        boost::system::error_code ec;
        tcp::socket socket = impl_->acceptor.accept(ec);
        if (ec || stopping_) break;
        // Ownership of the descriptor passes to serve, which wraps it in a socket of its own. It
        // is entered in open_fds_ before that thread starts, so the destructor can find it.
        const int fd = socket.release(ec);
        if (ec) continue;
        MutexLock lock(mu_);
        open_fds_.insert(fd);
        // A connection accepted while the destructor ran must still be woken.
        if (stopping_) ::shutdown(fd, SHUT_RDWR);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

FakeReply FakeGraphql::next_reply(const RecordedRequest& request) {
    std::function<FakeReply(const RecordedRequest&)> handler;
    {
        MutexLock lock(mu_);
        requests_.push_back(request);
        if (!script_.empty()) {
            FakeReply r = std::move(script_.front());
            script_.pop_front();
            return r;
        }
        // The handler is copied and then called without the lock, so it may block or call
        // requests() without stalling other connections. A scripted answer takes precedence over
        // it.
        handler = handler_;
    }
    if (handler) return handler(request);
    return FakeReply::json("fake graphql: no reply scripted", 400);
}

bool FakeGraphql::pause(std::chrono::milliseconds d) {
    MutexLock lock(mu_);
    // The destructor notifies while holding mu_, after setting the flag, so a wake-up cannot slip
    // in between this check and the wait.
    return !wake_.wait_for(lock, d, [this] { return stopping_.load(); });
}

void FakeGraphql::serve(int fd) {
    tcp::socket socket(impl_->ioc);
    boost::system::error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    // Lives as long as the connection: bytes read beyond the end of one request are kept for the
    // next.
    boost::beast::flat_buffer buffer;
    while (!ec && !stopping_) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        http::read(socket, buffer, parser, ec);
        if (ec) break;
        auto& req = parser.get();
        RecordedRequest recorded{.method = std::string(req.method_string()),
                                 .target = std::string(req.target()),
                                 .headers = {},
                                 .body = req.body()};
        for (const auto& field : req) {
            recorded.headers.emplace_back(std::string(field.name_string()),
                                          std::string(field.value()));
        }
        const FakeReply reply = next_reply(recorded);
        if (reply.delay.count() > 0 && !pause(reply.delay)) break;
        if (reply.drop == FakeReply::Drop::BeforeReply) break;

        http::response<http::string_body> res{static_cast<http::status>(reply.status),
                                              req.version()};
        bool has_type = false;
        for (const auto& [name, value] : reply.headers) {
            // insert adds a field even when the name is already there, so a reply can carry the
            // same header twice.
            res.insert(name, value);
            if (strcasecmp(name.c_str(), "content-type") == 0) has_type = true;
        }
        if (!has_type) res.set(http::field::content_type, "application/json");
        if (reply.drop == FakeReply::Drop::MidBody) {
            // Promise the whole body, send half of it, and hang up.
            res.content_length(reply.body.size() + 1);
            // A 10-byte body is announced as 11 bytes and 5 are sent. The extra byte keeps even an
            // empty body incomplete: 1 announced, 0 sent.
            http::response_serializer<http::string_body> sr(res);
            http::write_header(socket, sr, ec);
            if (!ec) asio::write(socket, asio::buffer(reply.body.data(), reply.body.size() / 2), ec);
            break;
        }
        if (reply.stream_bytes > 0) {
            res.content_length(reply.body.size() + reply.stream_bytes);
            http::response_serializer<http::string_body> sr(res);
            http::write_header(socket, sr, ec);
            if (!ec) asio::write(socket, asio::buffer(reply.body), ec);
            const std::string blanks(64 * 1024, ' ');
            // Sends chunks of at most 64 KiB: 100000 bytes go out as 65536 and then 34464.
            // streamed_ grows after a successful write, so a chunk that failed is not counted.
            for (std::size_t left = reply.stream_bytes; !ec && left > 0 && !stopping_;) {
                const std::size_t n = std::min(left, blanks.size());
                asio::write(socket, asio::buffer(blanks.data(), n), ec);
                if (ec) break;
                streamed_ += n;
                left -= n;
            }
            break;
        }
        res.body() = reply.body;
        res.keep_alive(req.keep_alive());
        // Derives Content-Length from the body, so it has to follow the assignment of the body.
        res.prepare_payload();
        http::write(socket, res, ec);
        if (!req.keep_alive()) break;
    }
    MutexLock lock(mu_);
    // The descriptor leaves the set before it is closed, under the same lock. Once closed, its
    // number can be reused, and the destructor would then shut down an unrelated socket.
    open_fds_.erase(fd);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

}  // namespace kivo_test
