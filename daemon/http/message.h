#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The request a handler receives and the answer it returns.
namespace kivo_daemon::http {

using Verb = boost::beast::http::verb;

struct Request {
    boost::beast::http::request<boost::beast::http::string_body> message;
    std::string path;   // the target before '?'
    std::string query;  // the target after '?', still encoded
    // Path parameters of the matched route, percent-decoded, in pattern order.
    std::vector<std::pair<std::string, std::string>> params;
    // Signalled when the server drains or the client hangs up: a handler's waits end on it.
    std::stop_token stop;

    Verb method() const { return message.method(); }
    const std::string& body() const { return message.body(); }
    // The first header field named `name` (any case), or none.
    std::optional<std::string_view> header(std::string_view name) const {
        auto it = message.find(name);
        if (it == message.end()) return std::nullopt;
        return std::string_view(it->value().data(), it->value().size());
    }
    // The decoded path parameter `name`; empty when the route has none of that name.
    std::string_view param(std::string_view name) const {
        for (const auto& [k, v] : params) {
            if (k == name) return v;
        }
        return {};
    }
};

// The body side of a streamed answer, handed to the answer's producer.
class StreamWriter {
  public:
    virtual ~StreamWriter() = default;
    // Sends `bytes` to the client at once; false once the client can no longer be reached
    // (every later write fails too).
    virtual bool write(std::string_view bytes) = 0;
    // Sends `bytes` only if they can all go out at once without waiting, and says whether
    // they did; on false nothing was sent and `write` is the way. It may be called from a
    // thread other than the producer's, but never at the same time as another call.
    virtual bool write_now(std::string_view /*bytes*/) { return false; }
    // Signalled when the client disconnects or the server stops: the producer should return.
    virtual std::stop_token stop_token() const = 0;
};

struct Response {
    unsigned status = 200;
    std::string content_type;  // none sent when empty
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // further fields
    // When set, the answer is streamed: the status and headers go out first, without a length,
    // then whatever `stream` writes, until it returns; the connection closes after it. `body`
    // is not sent. A HEAD request gets the same status and headers and `stream` is not run.
    std::function<void(StreamWriter&)> stream = {};
};

}  // namespace kivo_daemon::http
