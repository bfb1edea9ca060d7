#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "core/util/json_record.h"
#include "daemon/http/message.h"

// How every handler answers: one compact JSON text with the content type application/json.
// Objects built for the occasion (nlohmann::json) come out with their keys in ascending byte
// order at every level, whatever order they were filled in; declared records keep their
// declaration order.
namespace kivo_daemon::http {

// An ad hoc JSON value.
Response json_reply(unsigned status, const nlohmann::json& value);

// A declared record (or a list of them), written in declaration order.
template <class T>
Response record_reply(unsigned status, const T& record) {
    return Response{.status = status,
                    .content_type = "application/json",
                    .body = kivo_core::util::json::to_compact(record),
                    .headers = {}};
}

// {"error": text} plus the keys of `extra` (an object; keys sorted with "error").
Response error_reply(unsigned status, std::string_view text,
                     nlohmann::json extra = nlohmann::json::object());

// {"ok": true} plus the result keys of `fields` (an object), with status 200.
Response ok_reply(nlohmann::json fields = nlohmann::json::object());

// Why the goal actions are refused while disarmed.
inline constexpr std::string_view kDisarmedText = "daemon disarmed — re-arm: POST /arm";
// 409 {"error":"daemon disarmed — re-arm: POST /arm"}: the goal actions refused while disarmed.
Response disarmed_reply();

// 501 {"error":"not implemented"}: a route whose handler has not been built yet.
Response not_implemented_reply();

}  // namespace kivo_daemon::http
