#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <optional>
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

struct Response {
    unsigned status = 200;
    std::string content_type;  // none sent when empty
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // further fields
};

}  // namespace kivo_daemon::http
