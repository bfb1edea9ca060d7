#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A raw HTTP/1 client for tests of the control API: sends exactly the bytes a test writes
// and reads one response at a time, so malformed requests, keep-alive and closed
// connections can be observed as they are.
namespace kivo_test {

// A listening TCP socket on 127.0.0.1 with an ephemeral port; the caller owns `fd`.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
};
Listener listen_loopback();
// Whether a socket can be bound to 127.0.0.1:<port> now (it is closed again at once).
bool loopback_port_bindable(uint16_t port);

struct RawResponse {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first field named `name` (any case), or none.
    std::optional<std::string> header(std::string_view name) const;
};

// "METHOD target HTTP/1.1", Host 127.0.0.1:<port>, the given fields, Content-Length when a
// body is given, then the body.
std::string http_request(uint16_t port, std::string_view method, std::string_view target,
                         std::string_view body = {},
                         const std::vector<std::pair<std::string, std::string>>& fields = {});

class RawHttpClient {
  public:
    // Connects to 127.0.0.1:<port>; reads give up after kReadyLimit so a broken server fails the
    // test instead of hanging it.
    explicit RawHttpClient(uint16_t port);
    ~RawHttpClient();
    RawHttpClient(const RawHttpClient&) = delete;
    RawHttpClient& operator=(const RawHttpClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(std::string_view bytes);
    // One response (headers only after a HEAD request); none when the connection ends first.
    std::optional<RawResponse> read_response(bool head = false);
    // send() then read_response().
    std::optional<RawResponse> request(std::string_view bytes, bool head = false);
    // True when the server has closed the connection: the next read sees its end.
    bool closed_by_peer();
    // True when the server has sent something not yet read, or closed, without waiting: a
    // client sending a long body stops when the server answers early.
    bool answered();

  private:
    int fd_ = -1;
    boost::beast::flat_buffer buffer_;
};

// A streamed answer read as it arrives: the head, then the body piece by piece (chunked
// framing removed). Every read gives up after 10 s.
class StreamClient {
  public:
    // Connects to 127.0.0.1:<port> and sends `request`.
    StreamClient(uint16_t port, std::string_view request);
    ~StreamClient();
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;

    // The status and header fields (body empty); none when the connection ends first.
    std::optional<RawResponse> head();
    // The body from where the last call stopped up to and including the first `marker`;
    // none when the stream ends or stalls first.
    std::optional<std::string> read_until(std::string_view marker);
    // Reads to the end of the body; true when it ended cleanly (the last chunk of a chunked
    // body, the connection's end otherwise). `rest` receives what came before the end.
    bool read_to_end(std::string* rest = nullptr);
    // True when the server closed the connection (after the body's end, if any).
    bool closed_by_peer();
    // Stops reading and hangs up.
    void close();

  private:
    bool fill();    // reads more bytes into raw_; false at the end or on a stall
    void decode();  // moves complete chunks from raw_ to body_
    int fd_ = -1;
    std::string raw_;   // bytes received, not yet decoded
    std::string body_;  // decoded body not yet handed out
    bool head_done_ = false;
    bool chunked_ = false;
    bool last_chunk_ = false;
    bool eof_ = false;
};

// One request on a fresh connection.
std::optional<RawResponse> raw_request(uint16_t port, std::string_view bytes, bool head = false);

}  // namespace kivo_test
