#include "daemon/http/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#if defined(__linux__)
#include <linux/sock_diag.h>
#endif
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "core/util/fd_stream.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "daemon/http/loopback_guard.h"
#include "daemon/http/reply.h"

namespace kivo_daemon::http {

namespace beast_http = boost::beast::http;
using kivo_core::util::FdStream;
using kivo_core::util::MutexLock;

namespace {

constexpr std::string_view kTarget = "kivo_daemon::http";
constexpr std::string_view kRoutesTarget = "kivo_daemon::routes";
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::string_view kTooLarge = "Failed to buffer the request body: length limit exceeded";
// How long a refused client may go on sending before its socket is closed regardless.
constexpr auto kLinger = std::chrono::seconds(5);
constexpr auto kRefusedLinger = std::chrono::seconds(1);
// Refused sockets lingering at once; past that the oldest is closed at once.
constexpr std::size_t kMaxRefused = 256;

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
            broken_ = !send_all(stream_, framed(bytes));
        } else {
            broken_ = !send_all(stream_, bytes);
        }
        return !broken_;
    }

    // Only what fits in the socket's buffer with half of it to spare, counting what is still
    // queued there: then the kernel takes the whole of it at once, and a client that is a
    // frame or two behind costs no hand-off to the connection's thread. Should the kernel take
    // a part after all, the connection is ended rather than waited on: the rest cannot follow
    // anything else, and the client resumes from its last event id.
    bool write_now(std::string_view bytes) override {
#if defined(SO_MEMINFO)
        if (broken_ || bytes.empty()) return false;
        const int fd = stream_.fd();
        uint32_t mem[SK_MEMINFO_VARS] = {};
        socklen_t len = sizeof mem;
        if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, mem, &len) != 0 ||
            len <= SK_MEMINFO_WMEM_QUEUED * sizeof(uint32_t)) {
            return false;
        }
        const std::string chunk = chunked_ ? framed(bytes) : std::string();
        const std::string_view out = chunked_ ? std::string_view(chunk) : bytes;
        // Both in the kernel's own accounting: queued counts each buffer's whole footprint.
        const std::size_t queued = mem[SK_MEMINFO_WMEM_QUEUED];
        const std::size_t buffer = mem[SK_MEMINFO_SNDBUF];
        if (queued + out.size() > buffer / 2) return false;
        const ssize_t n = ::send(fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(out.size())) return true;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
        broken_ = true;
        if (n > 0) ::shutdown(fd, SHUT_RDWR);
        return false;
#else
        // Without a way to see what the socket still holds, every write takes the usual way.
        (void)bytes;
        return false;
#endif
    }
    std::stop_token stop_token() const override { return stop_; }

    // Ends a chunked body cleanly; nothing to do for a body that ends with the connection.
    void finish() {
        if (chunked_ && !broken_) broken_ = !send_all(stream_, "0\r\n\r\n");
    }

  private:
    static std::string framed(std::string_view bytes) {
        std::string out = fmt::format("{:x}\r\n", bytes.size());
        out.append(bytes).append("\r\n");
        return out;
    }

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
// sends, within a deadline and a bound.
void linger_before_close(FdStream& stream) {
    ::shutdown(stream.fd(), SHUT_WR);
    stream.set_read_deadline(std::chrono::steady_clock::now() + kLinger);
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

// A whole answer as bytes, for a connection that gets no thread of its own.
std::string serialize(const Response& res) {
    beast_http::response<beast_http::string_body> out{static_cast<beast_http::status>(res.status),
                                                      11};
    if (!res.content_type.empty()) out.set(beast_http::field::content_type, res.content_type);
    out.body() = res.body;
    out.keep_alive(false);
    out.prepare_payload();
    std::ostringstream text;
    text << out;
    return std::move(text).str();
}

// Only chunked framing is undone here. A body under another coding would be read as if it were
// plain (501), and one whose last coding is not chunked has no length the server can know
// (400).
std::optional<Response> refuse_transfer_coding(
    const beast_http::request<beast_http::string_body>& head) {
    std::vector<std::string> codings;
    bool present = false;
    for (auto [it, end] = head.equal_range(beast_http::field::transfer_encoding); it != end; ++it) {
        present = true;
        std::string_view list(it->value().data(), it->value().size());
        while (!list.empty()) {
            const auto comma = list.find(',');
            std::string_view item = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
            item = item.substr(0, item.find(';'));
            const auto first = item.find_first_not_of(" \t");
            if (first == std::string_view::npos) continue;
            item = item.substr(first, item.find_last_not_of(" \t") - first + 1);
            codings.push_back(kivo_core::util::to_ascii_lower(std::string(item)));
        }
    }
    if (!present) return std::nullopt;
    if (codings.empty() || codings.back() != "chunked") {
        return plain_text(400,
                          "Failed to buffer the request body: chunked is not the final transfer "
                          "coding");
    }
    if (codings.size() > 1) {
        const auto other = std::find_if(codings.begin(), codings.end(),
                                        [](const std::string& c) { return c != "chunked"; });
        return plain_text(501, "Failed to buffer the request body: unsupported transfer coding `" +
                                   (other == codings.end() ? codings.front() : *other) + "`");
    }
    return std::nullopt;
}

}  // namespace

Server::Server(int listen_fd, Router router, ServerOptions options)
    : listen_fd_(listen_fd),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      router_(std::move(router)),
      options_(options),
      budget_(options.body_budget),
      busy_reply_(serialize(error_reply(503, "server busy: no free connection slot"))) {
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
    std::vector<pollfd> fds;
    // Never stops accepting: a connection left in the backlog would wait unanswered, so each
    // one gets a slot (perhaps one taken from a client that keeps the server waiting) or a
    // prompt 503.
    while (!stop.stop_requested()) {
        fds.assign({{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}});
        int timeout = -1;
        if (!refused_.empty()) {
            const auto first = std::min_element(
                refused_.begin(), refused_.end(),
                [](const Refused& a, const Refused& b) { return a.until < b.until; });
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                first->until - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<long long>(left.count(), 0));
            for (const auto& r : refused_) fds.push_back({r.fd, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            outcome = std::unexpected(std::error_code(errno, std::system_category()).message());
            break;
        }
        if (fds[1].revents != 0 || stop.stop_requested()) break;
        service_refused(fds);
        if (fds[0].revents == 0) continue;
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
        // A backstop only: the serving thread reads under whole-request deadlines.
        FdStream(fd).set_timeouts(std::max(options_.head_timeout, options_.body_timeout),
                                  options_.write_timeout);
        MutexLock lock(mu_);
        reap_locked();
        if (requests_ >= options_.max_requests && !make_request_room_locked()) {
            refuse_busy(fd);
            continue;
        }
        auto slot = connections_.insert(connections_.end(), Slot{});
        slot->conn = std::make_unique<Connection>();
        Connection& c = *slot->conn;
        {
            MutexLock clock(c.mu);
            c.fd = fd;
            c.since = ++order_;
        }
        ++live_;
        ++requests_;
        try {
            slot->thread = std::thread([this, slot, &c, fd] { serve(slot, c, fd); });
        } catch (const std::system_error& e) {
            kivo_core::log::warn(kTarget, "поток соединения не создан — соединение закрыто",
                                 {{"e", e.what()}});
            ::close(fd);
            connections_.erase(slot);
            --live_;
            --requests_;
        }
    }
    for (const auto& r : refused_) ::close(r.fd);
    refused_.clear();
    ::close(listen_fd_);
    listen_fd_ = -1;
    drain();
    return outcome;
}

bool Server::make_request_room_locked() {
    // Looked for again when the chosen connection moved on between the look and the eviction.
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto victim = connections_.end();
        Phase victim_phase = Phase::answer;
        std::uint64_t victim_since = 0;
        for (auto it = connections_.begin(); it != connections_.end(); ++it) {
            if (it->done || it->holds != Holds::request) continue;
            Connection& c = *it->conn;
            MutexLock clock(c.mu);
            if (c.evicted || c.fd < 0 || c.phase == Phase::answer) continue;
            // A client still owing its head goes before one owing its body; within each, the
            // one that has kept the server waiting longest.
            if (victim == connections_.end() || c.phase < victim_phase ||
                (c.phase == victim_phase && c.since < victim_since)) {
                victim = it;
                victim_phase = c.phase;
                victim_since = c.since;
            }
        }
        if (victim == connections_.end()) return false;
        Connection& c = *victim->conn;
        MutexLock clock(c.mu);
        if (c.evicted || c.fd < 0 || c.phase != victim_phase || c.since != victim_since) continue;
        c.evicted = true;
        ::shutdown(c.fd, SHUT_RDWR);
        victim->holds = Holds::nothing;
        --requests_;
        return true;
    }
    return false;
}

void Server::refuse_busy(int fd) {
    [[maybe_unused]] auto n =
        ::send(fd, busy_reply_.data(), busy_reply_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    if (refused_.size() >= kMaxRefused) {
        ::close(refused_.front().fd);
        refused_.erase(refused_.begin());
    }
    refused_.push_back(Refused{fd, std::chrono::steady_clock::now() + kRefusedLinger});
}

void Server::service_refused(const std::vector<pollfd>& polled) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<Refused> kept;
    kept.reserve(refused_.size());
    for (std::size_t i = 0; i < refused_.size(); ++i) {
        const Refused& r = refused_[i];
        bool done = now >= r.until;
        if (!done && i + 2 < polled.size() && polled[i + 2].revents != 0) {
            char sink[16 * 1024];
            const auto got = ::recv(r.fd, sink, sizeof sink, MSG_DONTWAIT);
            done =
                got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        }
        if (done) {
            ::close(r.fd);
        } else {
            kept.push_back(r);
        }
    }
    refused_ = std::move(kept);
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
    if (draining_ || c.evicted) return false;
    // A new connection has waited for its first head since it was accepted, however late its
    // thread got to run: its place in the eviction order is the acceptor's.
    if (c.busy) c.since = ++order_;
    c.busy = false;
    c.phase = Phase::head;
    return true;
}

std::size_t Server::requests_held() {
    MutexLock lock(mu_);
    return requests_;
}

std::size_t Server::waiting_for_request() {
    MutexLock lock(mu_);
    std::size_t waiting = 0;
    for (auto& slot : connections_) {
        if (slot.done || slot.holds != Holds::request) continue;
        Connection& c = *slot.conn;
        MutexLock clock(c.mu);
        if (!c.evicted && c.fd >= 0 && c.phase == Phase::head) ++waiting;
    }
    return waiting;
}

bool Server::enter(Connection& c, Phase phase) {
    MutexLock lock(c.mu);
    if (c.evicted) return false;
    c.busy = true;
    c.phase = phase;
    c.since = ++order_;
    return true;
}

void Server::become_stream(std::list<Slot>::iterator slot) {
    MutexLock lock(mu_);
    if (slot->holds == Holds::request) --requests_;
    slot->holds = Holds::nothing;
    if (streams_ >= options_.max_streams) {
        auto oldest = connections_.end();
        for (auto it = connections_.begin(); it != connections_.end(); ++it) {
            if (it->done || it->holds != Holds::stream) continue;
            if (oldest == connections_.end() || it->stream_since < oldest->stream_since) {
                oldest = it;
            }
        }
        if (oldest != connections_.end()) {
            // It ends cleanly like any stream; its client reconnects if it still wants one.
            oldest->holds = Holds::nothing;
            --streams_;
            oldest->conn->stream_stop.request_stop();
        }
    }
    slot->holds = Holds::stream;
    slot->stream_since = ++order_;
    ++streams_;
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
    if (slot->holds == Holds::request) --requests_;
    if (slot->holds == Holds::stream) --streams_;
    slot->holds = Holds::nothing;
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
        // Declared first, so that it ends after the request and its body are gone.
        auto lease = budget_.lease();
        beast_http::request_parser<beast_http::string_body> parser;
        // Answers a request that is not read to its end; the connection closes after it. What
        // was read of the body is dropped first: the refusal may linger.
        auto refuse = [&](const Response& res, unsigned version) {
            std::string().swap(parser.get().body());
            lease.end();
            write_response(stream, res, version, false, false);
            linger_before_close(stream);
        };
        parser.header_limit(kHeaderLimit);
        // The route's own limit is applied once the head has named the route.
        parser.body_limit(std::max(options_.body_limit, options_.small_body_limit));
        boost::system::error_code ec;
        stream.set_read_deadline(std::chrono::steady_clock::now() + options_.head_timeout);
        beast_http::read_header(stream, buffer, parser, ec);
        if (ec == beast_http::error::body_limit) {
            if (enter(c, Phase::body)) {
                refuse(plain_text(413, std::string(kTooLarge)), parser.get().version());
            }
            break;
        }
        if (ec == beast_http::error::header_limit) {
            refuse(plain_text(431, "Request header fields too large"), 11);
            break;
        }
        if (ec) {
            if (is_protocol_error(ec)) refuse(plain_text(400, ""), 11);
            break;
        }
        if (!enter(c, Phase::body)) break;
        const unsigned version = parser.get().version();
        if (auto refusal = refuse_transfer_coding(parser.get())) {
            refuse(*refusal, version);
            break;
        }
        const std::string_view target(parser.get().target().data(), parser.get().target().size());
        const std::uint64_t limit =
            router_.takes_body(parser.get().method(), target.substr(0, target.find('?')))
                ? options_.body_limit
                : options_.small_body_limit;
        const auto length = parser.content_length();
        if (length && *length > limit) {
            refuse(plain_text(413, std::string(kTooLarge)), version);
            break;
        }
        parser.body_limit(limit);
        bool over_budget = length && !lease.grow(*length);
        // A chunked body has no size up front: it takes from the budget as it arrives.
        auto take_chunk = [&lease, &parser, &over_budget](std::uint64_t,
                                                          boost::beast::string_view data,
                                                          boost::system::error_code& chunk_ec) {
            if (!lease.grow(data.size())) {
                over_budget = true;
                chunk_ec = beast_http::error::body_limit;
                return std::size_t{0};
            }
            parser.get().body().append(data.data(), data.size());
            return data.size();
        };
        if (parser.chunked()) parser.on_chunk_body(take_chunk);
        if (!over_budget && !parser.is_done()) {
            stream.set_read_deadline(std::chrono::steady_clock::now() + options_.body_timeout);
            beast_http::read(stream, buffer, parser, ec);
        }
        if (over_budget) {
            refuse(error_reply(503, "server busy: request body budget exhausted"), version);
            break;
        }
        if (ec == beast_http::error::body_limit) {
            refuse(plain_text(413, std::string(kTooLarge)), version);
            break;
        }
        if (ec) {
            if (is_protocol_error(ec)) {
                refuse(plain_text(400, "Failed to buffer the request body: " + ec.message()),
                       version);
            }
            break;
        }
        if (!enter(c, Phase::answer)) break;
        bool head = false;
        bool keep_alive = false;
        Response res;
        {
            Request req = make_request(parser.release());
            req.stop = c.stream_stop.get_token();
            head = req.method() == Verb::head;
            keep_alive = req.message.keep_alive();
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
        }
        // The request and its body are gone: their bytes go back to the budget before the
        // answer, which a slow client may take long to read.
        lease.end();
        if (res.stream) {
            if (head) {
                write_stream_head(stream, res, version);
            } else {
                become_stream(slot);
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
