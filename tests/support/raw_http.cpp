/*
 * Talks HTTP/1 over plain loopback sockets, with a listener helper, a request builder and two
 * clients. RawHttpClient lets Beast parse one whole response per call and keeps surplus bytes in
 * its buffer for the next. StreamClient parses by hand so that a body can be examined while it is
 * still arriving: received bytes enter raw_, head() strips the header block, decode() moves body
 * bytes to body_, and the read methods take them from there. A failed connection leaves the
 * descriptor at -1, which the methods that use the socket check before touching it.
 */
#include "tests/support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/util/fd_stream.h"
#include "tests/support/process_group.h"

namespace kivo_test {

namespace http = boost::beast::http;
using kivo_core::util::FdStream;

namespace {

// 127.0.0.1:<port>; port 0 lets the kernel pick one.
sockaddr_in loopback_address(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

// A socket connected to 127.0.0.1:<port> whose reads and writes give up after kReadyLimit, or
// -1.
int connect_loopback(uint16_t port) {
    // SOCK_CLOEXEC keeps the descriptor out of programs the test starts; an inherited copy would
    // hold the connection open after this side closed it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_in addr = loopback_address(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    FdStream(fd).set_timeouts(kReadyLimit, kReadyLimit);
    return fd;
}

}  // namespace

Listener listen_loopback() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in addr = loopback_address(0);
    socklen_t len = sizeof addr;
    // Binding to port 0 makes the kernel choose a port, and getsockname then overwrites addr with
    // the real one. Once listen has succeeded, clients can connect before anybody calls accept.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("listen on 127.0.0.1");
    }
    return Listener{.fd = fd, .port = ntohs(addr.sin_port)};
}

bool loopback_port_bindable(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in addr = loopback_address(port);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bound;
}

std::optional<std::string> RawResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        // The lengths are compared first because strncasecmp alone would accept a longer field
        // that merely starts with the name, and a string_view need not end in a null.
        if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
    }
    return std::nullopt;
}

std::string http_request(uint16_t port, std::string_view method, std::string_view target,
                         std::string_view body,
                         const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    out.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
    for (const auto& [name, value] : fields)
        out.append(name).append(": ").append(value).append("\r\n");
    // An empty body gets no Content-Length at all, while "hi" gets "Content-Length: 2". The
    // caller's fields are written unchanged, so a test can send odd or repeated ones.
    if (!body.empty())
        out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    out.append("\r\n").append(body);
    return out;
}

RawHttpClient::RawHttpClient(uint16_t port) : fd_(connect_loopback(port)) {}

bool RawHttpClient::answered() {
    // A client that never connected counts as answered, so a loop that sends until an answer comes
    // will end. Bytes already in buffer_ must be checked here because poll sees only what is still
    // in the socket.
    if (fd_ < 0 || buffer_.size() != 0) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

RawHttpClient::~RawHttpClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawHttpClient::send(std::string_view bytes) {
    if (fd_ < 0) return false;
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the test program. One send may take only part of the bytes, hence
        // the loop.
        const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::optional<RawResponse> RawHttpClient::read_response(bool head) {
    if (fd_ < 0) return std::nullopt;
    FdStream stream(fd_);
    http::response_parser<http::string_body> parser;
    // Beast limits body size by default; the limit is raised so that large answers can be read
    // whole.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // An answer to HEAD may carry a Content-Length without a body, and the parser would wait for
    // those bytes unless told to skip them.
    parser.skip(head);
    boost::system::error_code ec;
    // The read may take in bytes beyond this response. They stay in buffer_, so the same buffer
    // must serve every read on this connection.
    http::read(stream, buffer_, parser, ec);
    if (ec) return std::nullopt;
    const auto& msg = parser.get();
    RawResponse out;
    out.status = msg.result_int();
    for (const auto& f : msg)
        out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    out.body = msg.body();
    return out;
}

std::optional<RawResponse> RawHttpClient::request(std::string_view bytes, bool head) {
    if (!send(bytes)) return std::nullopt;
    return read_response(head);
}

bool RawHttpClient::closed_by_peer() {
    if (fd_ < 0) return true;
    if (buffer_.size() > 0) return false;
    char c;
    const auto n = ::recv(fd_, &c, 1, 0);
    // A receive that timed out (EAGAIN or EWOULDBLOCK) means the connection is still open; an
    // orderly end or another error, such as a reset, counts as closed. The call can therefore wait
    // for the full receive timeout.
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

StreamClient::StreamClient(uint16_t port, std::string_view request) : fd_(connect_loopback(port)) {
    if (fd_ < 0) return;
    while (!request.empty()) {
        const auto n = ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
        // A failed send is not reported here; the caller learns of it when a later read yields
        // nothing.
        if (n <= 0) break;
        request.remove_prefix(static_cast<size_t>(n));
    }
}

StreamClient::~StreamClient() {
    close();
}

void StreamClient::close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting the descriptor makes a second close harmless, as when the destructor runs after an
    // explicit close().
    fd_ = -1;
}

bool StreamClient::fill() {
    if (fd_ < 0 || eof_) return false;
    char buf[16 * 1024];
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    // Only an orderly end sets eof_. A timeout also returns false but leaves it unset, which lets
    // read_to_end tell a finished body from a stalled one.
    if (n == 0) eof_ = true;
    if (n <= 0) return false;
    raw_.append(buf, static_cast<size_t>(n));
    return true;
}

// Call this at most once and before reading the body, since it takes whatever stands at the front
// of raw_ as the header block. The read methods call it themselves if it has not yet succeeded.
std::optional<RawResponse> StreamClient::head() {
    size_t end;
    while ((end = raw_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return std::nullopt;
    }
    RawResponse out;
    const std::string text = raw_.substr(0, end);
    // The 4 covers the blank line's "\r\n\r\n"; body bytes that came along with the head remain
    // for decode().
    raw_.erase(0, end + 4);
    size_t line_end = text.find("\r\n");
    const std::string status_line = text.substr(0, line_end);
    // In "HTTP/1.1 200 OK" the code occupies positions 9 to 11, so the line needs at least 12
    // characters; a shorter one leaves the status at 0.
    if (status_line.size() >= 12)
        out.status = static_cast<unsigned>(std::stoi(status_line.substr(9, 3)));
    while (line_end != std::string::npos) {
        const size_t start = line_end + 2;
        line_end = text.find("\r\n", start);
        const std::string line = text.substr(
            start, line_end == std::string::npos ? std::string::npos : line_end - start);
        // Splitting at the first colon keeps later ones in the value, as in a host with a port.
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        out.headers.emplace_back(line.substr(0, colon), value);
    }
    head_done_ = true;
    const auto te = out.header("Transfer-Encoding");
    chunked_ = te && strcasecmp(te->c_str(), "chunked") == 0;
    return out;
}

void StreamClient::decode() {
    if (!chunked_) {
        body_.append(raw_);
        raw_.clear();
        return;
    }
    while (!last_chunk_) {
        const size_t line_end = raw_.find("\r\n");
        if (line_end == std::string::npos) return;
        // The size is hexadecimal: "1a" announces 26 bytes.
        const size_t size = std::stoul(raw_.substr(0, line_end), nullptr, 16);
        if (size == 0) {
            if (raw_.size() < line_end + 4) return;
            raw_.erase(0, line_end + 4);
            last_chunk_ = true;
            return;
        }
        // A chunk moves only when complete with its closing "\r\n". For "5\r\nhello\r\n", line_end
        // is 1 and 1 + 2 + 5 + 2 = 10 bytes are needed; with fewer, raw_ stays untouched until the
        // next fill().
        if (raw_.size() < line_end + 2 + size + 2) return;
        body_.append(raw_, line_end + 2, size);
        raw_.erase(0, line_end + 2 + size + 2);
    }
}

std::optional<std::string> StreamClient::read_until(std::string_view marker) {
    if (!head_done_ && !head()) return std::nullopt;
    for (;;) {
        // Decoding comes before any receive, so a marker that has already arrived is found without
        // waiting. With marker "\n", a body of "a\nb" yields "a\n" and leaves "b" for the next
        // call.
        decode();
        if (const auto at = body_.find(marker); at != std::string::npos) {
            std::string out = body_.substr(0, at + marker.size());
            body_.erase(0, at + marker.size());
            return out;
        }
        if (last_chunk_ || !fill()) return std::nullopt;
    }
}

bool StreamClient::read_to_end(std::string* rest) {
    if (!head_done_ && !head()) return false;
    for (;;) {
        decode();
        if (last_chunk_) break;
        if (!fill()) {
            // Without chunking only the connection's end marks the end of the body. A chunked body
            // cut off before its last chunk fails.
            if (!chunked_ && eof_) break;
            return false;
        }
    }
    if (rest) *rest = std::exchange(body_, {});
    return !chunked_ || last_chunk_;
}

bool StreamClient::closed_by_peer() {
    if (fd_ < 0) return true;
    if (eof_) return true;
    char c;
    const auto n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

std::optional<RawResponse> raw_request(uint16_t port, std::string_view bytes, bool head) {
    RawHttpClient client(port);
    return client.request(bytes, head);
}

}  // namespace kivo_test
