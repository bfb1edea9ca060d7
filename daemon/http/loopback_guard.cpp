#include "daemon/http/loopback_guard.h"

#include <algorithm>
#include <boost/url/parse.hpp>

#include "core/util/text.h"
#include "daemon/http/router.h"

namespace kivo_daemon::http {

namespace {

bool loopback_host(const boost::urls::authority_view& a) {
    if (a.has_userinfo()) return false;
    if (a.has_port()) {
        const auto port = a.port();
        if (port.empty() ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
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

}  // namespace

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
        const std::string_view origin(it->value().data(), it->value().size());
        auto uri = boost::urls::parse_absolute_uri(origin);
        if (!uri || !uri->has_authority() || !loopback_host(uri->authority())) {
            return plain_text(403, "Forbidden: cross-origin request");
        }
    }
    return std::nullopt;
}

}  // namespace kivo_daemon::http
