#include "daemon/http/loopback_guard.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <string>

#include "core/util/text.h"
#include "daemon/http/router.h"

namespace kivo_daemon::http {

namespace {

bool loopback_host(const boost::urls::authority_view& a) {
    if (a.has_userinfo()) return false;
    if (a.has_port()) {
        const auto port = a.port();
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoul(std::string(port)) > 65535) {
            return false;
        }
    }
    switch (a.host_type()) {
        case boost::urls::host_type::name:
            return kivo_core::util::to_ascii_lower(std::string(a.encoded_host())) == "localhost";
        case boost::urls::host_type::ipv4:
            return a.host_ipv4_address().to_bytes()[0] == 127;
        case boost::urls::host_type::ipv6:
            return a.host_ipv6_address().is_loopback();
        default:
            return false;
    }
}

// The bytes a serialized origin's authority can hold: a host name, an IPv4 address or a bracketed
// IPv6 address, then a port. No '@' (userinfo), '%' (encoding), '/', '?', '#', '\\' or blanks.
bool plain_authority_text(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    });
}

}  // namespace

bool is_loopback_origin(std::string_view origin) {
    const auto sep = origin.find("://");
    if (sep == std::string_view::npos) return false;
    const auto scheme = kivo_core::util::to_ascii_lower(std::string(origin.substr(0, sep)));
    if (scheme != "http" && scheme != "https") return false;
    // Everything after "//" must be the authority itself: the parsed host and port account for
    // every byte, so no leftover text can ride along behind a loopback-looking prefix.
    const auto authority = origin.substr(sep + 3);
    return plain_authority_text(authority) && is_loopback_authority(authority);
}

bool is_loopback_authority(std::string_view authority) {
    if (authority.empty()) return false;
    auto parsed = boost::urls::parse_authority(authority);
    return parsed && loopback_host(*parsed);
}

std::optional<Response> refuse_non_loopback(const Request& request) {
    const auto& fields = request.message;
    const auto hosts = fields.equal_range(boost::beast::http::field::host);
    const auto host_count = std::distance(hosts.first, hosts.second);
    if (host_count > 1) return plain_text(403, "Forbidden: non-loopback Host");
    // An HTTP/1.0 client may send no Host at all; a browser always sends one.
    if (host_count == 1) {
        const auto value = hosts.first->value();
        if (!is_loopback_authority(std::string_view(value.data(), value.size()))) {
            return plain_text(403, "Forbidden: non-loopback Host");
        }
    }
    const auto origins = fields.equal_range(boost::beast::http::field::origin);
    for (auto it = origins.first; it != origins.second; ++it) {
        if (!is_loopback_origin(std::string_view(it->value().data(), it->value().size()))) {
            return plain_text(403, "Forbidden: cross-origin request");
        }
    }
    return std::nullopt;
}

}  // namespace kivo_daemon::http
