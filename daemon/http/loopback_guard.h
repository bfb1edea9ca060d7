#pragma once

#include <optional>
#include <string_view>

#include "daemon/http/message.h"

// The control API has no authentication and listens on loopback only. A web page in the
// operator's browser can still reach it: by a cross-site request (it carries the page's
// `Origin`) or through DNS rebinding (it carries the attacker's name in `Host`). Both are
// refused before routing; programs that send no `Origin` are unaffected.
namespace kivo_daemon::http {

// True when `authority` ("host" or "host:port") names a loopback host: localhost (any case),
// 127.0.0.0/8 or [::1], with any port.
bool is_loopback_authority(std::string_view authority);

// True when `origin` is exactly "scheme://host" or "scheme://host:port" with the scheme http or
// https (any case) and a loopback host as above: no userinfo, path, query, fragment,
// percent-encoding or other leftover text. The opaque origin "null" is not loopback.
bool is_loopback_origin(std::string_view origin);

// 403 "Forbidden: non-loopback Host" when a `Host` field names another host (or there are
// several), 403 "Forbidden: cross-origin request" when an `Origin` field names a host that is
// not loopback (an opaque "null" origin included); none when the request may go on.
std::optional<Response> refuse_non_loopback(const Request& request);

}  // namespace kivo_daemon::http
