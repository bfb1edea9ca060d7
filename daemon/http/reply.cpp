/*
 * Builds JSON answers: error_reply and ok_reply add their own key to an object and pass it to
 * json_reply, the one place here that serializes.
 */
#include "daemon/http/reply.h"

#include <string>
#include <utility>

#include "core/util/json_write.h"

namespace kivo_daemon::http {

Response json_reply(unsigned status, const nlohmann::json& value) {
    return Response{.status = status,
                    .content_type = "application/json",
                    .body = kivo_core::util::json::dump_compact(value),
                    .headers = {}};
}

Response error_reply(unsigned status, std::string_view text, nlohmann::json extra) {
    // Null, an array or a number is replaced by an empty object; a string key on an array or a
    // number would throw.
    if (!extra.is_object()) extra = nlohmann::json::object();
    // Written last, so `text` wins over an `error` key in `extra`.
    extra["error"] = std::string(text);
    return json_reply(status, extra);
}

Response ok_reply(nlohmann::json fields) {
    if (!fields.is_object()) fields = nlohmann::json::object();
    fields["ok"] = true;
    return json_reply(200, fields);
}

Response disarmed_reply() {
    return error_reply(409, kDisarmedText);
}

Response not_implemented_reply() {
    return error_reply(501, "not implemented");
}

}  // namespace kivo_daemon::http
