/*
 * Turns a request's body or query string into a value, or into the finished refusal to send in its
 * place. A body goes through refuse_non_json_body first, which checks the content type and then
 * the syntax, and only after that is it parsed a second time into a value. That order is what lets
 * a failure in the second pass be reported as 422. No state is kept between calls.
 */
#include "daemon/http/extract.h"

#include <fmt/format.h>

#include <boost/url/parse_query.hpp>
#include <charconv>
#include <string>
#include <utility>

#include "core/util/json_read.h"
#include "core/util/text.h"
#include "daemon/http/router.h"

namespace kivo_daemon::http {

namespace json = kivo_core::util::json;

bool is_json_content_type(std::string_view value) {
    const auto semi = value.find(';');
    const std::string mime =
        kivo_core::util::to_ascii_lower(kivo_core::util::trim(value.substr(0, semi)));
    const auto slash = mime.find('/');
    // Both halves must be present, so "json" and "application/" stop here.
    if (slash == std::string::npos || slash == 0 || slash + 1 == mime.size()) return false;
    const std::string_view type(mime.data(), slash);
    const std::string_view subtype(mime.data() + slash + 1, mime.size() - slash - 1);
    if (type == "application" && subtype == "json") return true;
    // More than 5 characters means something stands before the suffix: "problem+json" passes, a
    // bare "+json" does not. The type half is left open.
    return subtype.size() > 5 && subtype.ends_with("+json");
}

std::optional<Response> refuse_non_json_body(const Request& request) {
    const auto type = request.header("content-type");
    if (!type || !is_json_content_type(*type)) {
        return plain_text(415, "Expected request with `Content-Type: application/json`");
    }
    // Syntax first, on its own: what fails here is not JSON at all (400); whatever fails
    // later is JSON of the wrong shape (422).
    json::Reader reader(request.body());
    if (!reader.skip_value() || !reader.finish()) {
        return plain_text(400,
                          "Failed to parse the request body as JSON: " + reader.error().text());
    }
    return std::nullopt;
}

std::expected<nlohmann::json, Response> read_json_value(const Request& request) {
    if (auto refusal = refuse_non_json_body(request)) return std::unexpected(std::move(*refusal));
    auto value = json::from_text<nlohmann::json>(request.body());
    if (!value) return std::unexpected(deserialize_refusal(value.error()));
    return std::move(*value);
}

Response deserialize_refusal(const json::JsonError& error) {
    std::string text = "Failed to deserialize the JSON body into the target type: ";
    // An error at the top level may have no path; skipping it then avoids a stray ": " before the
    // cause.
    if (!error.path.empty()) text += error.path + ": ";
    text += error.text();
    return plain_text(422, std::move(text));
}

std::expected<std::optional<int64_t>, Response> read_cursor_query(const Request& request) {
    auto refuse = [](std::string cause) {
        return std::unexpected(plain_text(400, "Failed to deserialize query string: " + cause));
    };
    std::optional<int64_t> cursor;
    if (request.query.empty()) return cursor;
    auto params = boost::urls::parse_query(request.query);
    if (!params) return refuse(params.error().message());
    boost::urls::encoding_opts form;
    // A plus decodes to a blank, so `cursor=+5` becomes " 5" and is refused below, because
    // from_chars skips no blanks.
    form.space_as_plus = true;
    bool seen = false;
    for (const auto& p : *params) {
        if (p.key.decode(form) != "cursor") continue;
        if (seen) return refuse("duplicate field `cursor`");
        seen = true;
        const std::string value = p.has_value ? p.value.decode(form) : std::string();
        int64_t n = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        // from_chars stops without an error at the first character it cannot use: "1.5" gives 1
        // and only the end check catches it. 9223372036854775808 is one past the maximum and sets
        // ec.
        if (value.empty() || ec != std::errc{} || end != value.data() + value.size()) {
            return refuse(
                fmt::format("cursor: invalid value `{}`, expected a signed 64-bit integer", value));
        }
        cursor = n;
    }
    return cursor;
}

}  // namespace kivo_daemon::http
