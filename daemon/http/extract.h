#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "core/util/json_error.h"
#include "core/util/json_record.h"
#include "daemon/http/message.h"

// Request inputs read before a handler's body runs. Each reader answers either the value or
// the refusal to send instead, so that a handler returns at once and runs nothing else:
//   415 "Expected request with `Content-Type: application/json`"
//   400 "Failed to parse the request body as JSON: …"             (not JSON, or text after it)
//   422 "Failed to deserialize the JSON body into the target type: <path>: …"
//   400 "Failed to deserialize query string: …"
// The refusals are plain text ("text/plain; charset=utf-8").
namespace kivo_daemon::http {

// True for application/json and any media type with the +json suffix, parameters allowed.
bool is_json_content_type(std::string_view value);

// The body as a JSON value of any shape (content type and syntax checked).
std::expected<nlohmann::json, Response> read_json_value(const Request& request);

// The 415 or 400 refusal of a body that is not JSON; none when it is.
std::optional<Response> refuse_non_json_body(const Request& request);

// The 422 refusal for a JSON body that does not fit its record.
Response deserialize_refusal(const kivo_core::util::json::JsonError& error);

// The body read strictly as record T: 415, 400 or 422 when it cannot be.
template <class T>
std::expected<T, Response> read_json_body(const Request& request) {
    if (auto refusal = refuse_non_json_body(request)) return std::unexpected(std::move(*refusal));
    auto value = kivo_core::util::json::from_text<T>(request.body());
    if (!value) return std::unexpected(deserialize_refusal(value.error()));
    return std::move(*value);
}

// The optional `cursor` query value, a signed 64-bit integer; 400 when it is not one or is
// given more than once. Other query keys are ignored.
std::expected<std::optional<int64_t>, Response> read_cursor_query(const Request& request);

}  // namespace kivo_daemon::http
