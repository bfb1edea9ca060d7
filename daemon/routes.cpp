/*
 * Binds the control API's method and path pairs to callables in a Router. Two routes have working
 * handlers, a fixed health record and the latest snapshot; the others get a closure that checks
 * the declared input and then answers 501. The working handlers are plain functions of
 * DaemonControl, so they can be called without a router. build_router wraps them in closures that
 * hold their own copy of the control object.
 */
#include "daemon/routes.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "core/util/json_record.h"
#include "daemon/dto/snapshot.h"
#include "daemon/http/extract.h"
#include "daemon/http/reply.h"

namespace kivo_daemon::routes {

using http::Request;
using http::Response;
using http::Verb;

namespace {

// What a route reads from the request before its handler runs.
enum class Input { none, json_body, cursor_query };

// The stand-in of a handler still to be built: refusals of its inputs are final, the rest 501.
http::Handler not_implemented(Input input) {
    // The input kind is captured by value because the handler runs long after this call has
    // returned.
    return [input](const Request& req) -> Response {
        if (input == Input::json_body) {
            // An empty result means the body passed and control falls through to the 501; a filled
            // one is the finished refusal.
            if (auto refusal = http::refuse_non_json_body(req)) return std::move(*refusal);
        } else if (input == Input::cursor_query) {
            // The sense is reversed here: a false result carries the error reply. A cursor that
            // parses is dropped, since the 501 has no use for it.
            if (auto cursor = http::read_cursor_query(req); !cursor)
                return std::move(cursor.error());
        }
        return http::not_implemented_reply();
    };
}

}  // namespace

Response get_healthz(const DaemonControl& control) {
    // nlohmann::json keeps object keys sorted, so the reply's key order does not depend on the
    // order of this list.
    return http::json_reply(200, nlohmann::json{{"armed", control.is_armed()},
                                                {"ok", true},
                                                {"run_id", "daemon"},
                                                {"schema_version", "1"},
                                                {"version", "0.28.0"}});
}

Response get_snapshot(const DaemonControl& control) {
    // Only the pointer is copied under the watch's lock; building and writing the record run
    // on the immutable snapshot afterwards, so a slow client never holds up the publisher.
    const auto snapshot = control.snapshot();
    return http::record_reply(200, dto::build_snapshot_dto(*snapshot));
}

http::Router build_router(const DaemonControl& control) {
    http::Router r;
    // Adapts a function of DaemonControl to the router's request handler shape. Both lambdas
    // capture by copy, so the returned handler refers neither to this frame nor to the caller's
    // object.
    auto with = [control](Response (*fn)(const DaemonControl&)) {
        return [control, fn](const Request&) { return fn(control); };
    };
    r.add(Verb::get, "/healthz", with(get_healthz));
    r.add(Verb::get, "/snapshot", with(get_snapshot));
    r.add(Verb::get, "/events", not_implemented(Input::cursor_query));
    r.add(Verb::get, "/feed", not_implemented(Input::cursor_query));
    r.add(Verb::post, "/ops", not_implemented(Input::json_body));
    r.add(Verb::post, "/killswitch", not_implemented(Input::none));
    r.add(Verb::post, "/arm", not_implemented(Input::none));
    r.add(Verb::post, "/goal", not_implemented(Input::json_body));
    // One path may be added once per verb: /goal has separate POST, GET and DELETE entries, and
    // only the POST one reads a body.
    r.add(Verb::get, "/goal", not_implemented(Input::none));
    r.add(Verb::delete_, "/goal", not_implemented(Input::none));
    r.add(Verb::get, "/goal/last-models", not_implemented(Input::none));
    r.add(Verb::post, "/goal/stop", not_implemented(Input::none));
    r.add(Verb::get, "/goals", not_implemented(Input::none));
    // With Input::none the request is not looked at, so whatever stands in place of {run_id} gets
    // the same 501.
    r.add(Verb::post, "/goals/{run_id}/stop", not_implemented(Input::none));
    r.add(Verb::delete_, "/goals/{run_id}", not_implemented(Input::none));
    r.add(Verb::get, "/inbox", not_implemented(Input::none));
    r.add(Verb::post, "/inbox/clear-resolved", not_implemented(Input::none));
    r.add(Verb::post, "/inbox/{id}/resolve", not_implemented(Input::json_body));
    r.add(Verb::post, "/goals/{run_id}/approve", not_implemented(Input::none));
    r.add(Verb::post, "/batches", not_implemented(Input::json_body));
    r.add(Verb::get, "/batches", not_implemented(Input::none));
    r.add(Verb::post, "/batches/{batch_id}/approve", not_implemented(Input::none));
    r.add(Verb::post, "/batches/{batch_id}/stop", not_implemented(Input::none));
    r.add(Verb::delete_, "/batches/{batch_id}", not_implemented(Input::none));
    r.add(Verb::post, "/goals/{run_id}/continue", not_implemented(Input::none));
    r.add(Verb::post, "/goals/{run_id}/report", not_implemented(Input::json_body));
    r.add(Verb::get, "/issue/{id}/labels", not_implemented(Input::none));
    return r;
}

}  // namespace kivo_daemon::routes
