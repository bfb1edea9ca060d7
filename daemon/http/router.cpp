/*
 * Keeps a table of routes and finds a request's handler by comparing path segments. Patterns are
 * split once, in add, and request paths on each lookup, both by split_segments, so the two sides
 * agree on what a segment is. dispatch picks the row, decodes its parameters and runs the handler.
 * The table has no lock, so add must not overlap with a lookup.
 */
#include "daemon/http/router.h"

#include <fmt/format.h>

#include <boost/url/pct_string_view.hpp>
#include <optional>
#include <utility>

#include "core/util/text.h"

namespace kivo_daemon::http {

namespace {

// "/a/b" gives {"a", "b"}, "/a/" gives {"a", ""} and "/" gives {""}; the empty last segment is
// what keeps "/a/" apart from "/a". A path with no leading slash gives no segments at all.
std::vector<std::string> split_segments(std::string_view path) {
    std::vector<std::string> out;
    if (path.empty() || path.front() != '/') return out;
    path.remove_prefix(1);
    for (;;) {
        const auto slash = path.find('/');
        out.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// "{}" has size 2 and counts as literal text, so a parameter's name is at least one character
// long.
bool is_param(std::string_view segment) {
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

bool matches(const std::vector<std::string>& pattern, const std::vector<std::string>& path) {
    if (pattern.size() != path.size()) return false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (is_param(pattern[i])) {
            if (path[i].empty()) return false;
        } else if (pattern[i] != path[i]) {
            return false;
        }
    }
    return true;
}

// Runs on one segment after the split, so "%2F" becomes a slash inside the value and cannot add a
// segment. The escapes are checked first, then the decoded bytes, as "%FF" is a proper escape but
// not UTF-8.
std::optional<std::string> percent_decode_utf8(std::string_view segment) {
    auto pct = boost::urls::make_pct_string_view(segment);
    if (!pct) return std::nullopt;
    std::string decoded = pct->decode();
    if (!kivo_core::util::is_valid_utf8(decoded)) return std::nullopt;
    return decoded;
}

}  // namespace

Response plain_text(unsigned status, std::string body) {
    return Response{.status = status,
                    .content_type = "text/plain; charset=utf-8",
                    .body = std::move(body),
                    .headers = {}};
}

void Router::add(Verb method, std::string_view pattern, Handler handler, Body body) {
    routes_.push_back(Route{.method = method,
                            .pattern = std::string(pattern),
                            .segments = split_segments(pattern),
                            .handler = std::move(handler),
                            .body = body});
}

bool Router::takes_body(Verb method, std::string_view path) const {
    const auto segments = split_segments(path);
    const Verb wanted = method == Verb::head ? Verb::get : method;
    for (const auto& route : routes_) {
        if (route.method == wanted && matches(route.segments, segments)) {
            // The first matching row decides, as in dispatch, so the answer describes the handler
            // that will run.
            return route.body == Body::read;
        }
    }
    return false;
}

std::vector<Router::Row> Router::rows() const {
    std::vector<Row> out;
    out.reserve(routes_.size());
    for (const auto& r : routes_) out.push_back(Row{.method = r.method, .pattern = r.pattern});
    return out;
}

Response Router::dispatch(Request& request) const {
    const auto segments = split_segments(request.path);
    const Verb wanted = request.method() == Verb::head ? Verb::get : request.method();
    const Route* found = nullptr;
    std::string allow;
    // The scan does not stop at the found row: a 405 needs the methods of every row with this
    // path. Among rows with the same method the earliest registered wins.
    for (const auto& route : routes_) {
        if (!matches(route.segments, segments)) continue;
        if (route.method == wanted && !found) found = &route;
        auto add = [&allow](std::string_view m) {
            if (!allow.empty()) allow += ',';
            allow += m;
        };
        add(boost::beast::http::to_string(route.method));
        if (route.method == Verb::get) add("HEAD");
    }
    if (!found) {
        // Every row whose path matches adds its method, so an empty list means that the path
        // itself is unknown.
        if (allow.empty()) return plain_text(404, "");
        Response r = plain_text(405, "");
        r.headers.emplace_back("Allow", std::move(allow));
        return r;
    }
    request.params.clear();
    for (size_t i = 0; i < found->segments.size(); ++i) {
        const auto& seg = found->segments[i];
        if (!is_param(seg)) continue;
        std::string name = seg.substr(1, seg.size() - 2);
        // The index is in range because matches accepted this row only with equal segment counts.
        auto value = percent_decode_utf8(segments[i]);
        if (!value) {
            return plain_text(400, fmt::format("Invalid URL: path parameter `{}` is not valid "
                                               "percent-encoded UTF-8",
                                               name));
        }
        request.params.emplace_back(std::move(name), std::move(*value));
    }
    return found->handler(request);
}

}  // namespace kivo_daemon::http
