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
    // Connects to 127.0.0.1:<port>; reads give up after 10 s so a broken server fails the test
    // instead of hanging it.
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

  private:
    int fd_ = -1;
    boost::beast::flat_buffer buffer_;
};

// One request on a fresh connection.
std::optional<RawResponse> raw_request(uint16_t port, std::string_view bytes, bool head = false);

}  // namespace kivo_test
