/*
 * Maps the methods and paths of the control API to handlers, and answers the health, snapshot,
 * event stream and feed reads itself. Each route is a lambda with its own copy of the control
 * object; it takes the path parameters, query or body from the request and passes plain values on.
 * Input that cannot be read comes back as a ready response, which is returned before any further
 * work. The event stream depends on its order: subscribe, render the snapshot, then let the
 * producer send.
 */
#include "daemon/api/routes.h"

#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/util/json_record.h"
#include "daemon/api/routes_approval.h"
#include "daemon/api/routes_batch.h"
#include "daemon/api/routes_goal.h"
#include "daemon/api/routes_inbox.h"
#include "daemon/api/routes_labels.h"
#include "daemon/api/routes_ops.h"
#include "daemon/api/routes_report.h"
#include "daemon/dto/snapshot.h"
#include "daemon/dto/sse.h"
#include "daemon/dto/version.h"
#include "daemon/goal/start.h"
#include "daemon/http/extract.h"
#include "daemon/http/reply.h"

namespace kivo_daemon::routes {

using http::Request;
using http::Response;
using http::Verb;

Response get_healthz(const DaemonControl& control) {
    nlohmann::json health{{"armed", control.is_armed()},
                          {"ok", true},
                          {"run_id", "daemon"},
                          {"schema_version", "1"},
                          {"version", kDaemonVersion}};
    // A daemon whose orchestrator died runs no session any more, whatever else still answers.
    if (auto why = control.orchestrator_death()) {
        // Only `ok` changes and `error` is added, so the 503 body still carries `armed` and the
        // version.
        health["ok"] = false;
        health["error"] = fmt::format("orchestrator died: {}", *why);
        return http::json_reply(503, std::move(health));
    }
    return http::json_reply(200, std::move(health));
}

Response get_snapshot(const DaemonControl& control) {
    // Only the pointer is copied under the watch's lock; building and writing the record run
    // on the immutable snapshot afterwards, so a slow client never holds up the publisher.
    const auto snapshot = control.snapshot();
    return http::record_reply(200, dto::build_snapshot_dto(*snapshot));
}

Response get_events(const DaemonControl& control, const Request& request,
                    const EventStreamOptions& options) {
    auto query = http::read_cursor_query(request);
    // A bad cursor is refused before the subscription is made, so such a request leaves nothing to
    // undo.
    if (!query) return std::move(query.error());
    // Subscribe before anything is read, so that nothing broadcast from here on is missed.
    auto subscription = control.subscribe_events();
    std::optional<int64_t> cursor;
    // The header wins when it parses: header 42 with cursor=7 resumes after 42, while header "abc"
    // leaves the cursor empty and the next line takes 7. With neither, it stays empty.
    if (auto header = request.header("last-event-id")) cursor = parse_last_event_id(*header);
    if (!cursor) cursor = *query;
    const auto snapshot = control.snapshot();
    // Rendered to text now, so the stream carries a finished string and does not keep the snapshot
    // alive while the client reads.
    std::string first = dto::write_sse_event(dto::build_snapshot_dto(*snapshot));

    // The response is copyable, the subscription is not: the producer shares it.
    struct Stream {
        EventSubscription subscription;
        std::string snapshot;
        std::optional<int64_t> cursor;
    };
    auto state =
        std::make_shared<Stream>(Stream{std::move(subscription), std::move(first), cursor});
    Response res{.status = 200,
                 .content_type = "text/event-stream",
                 .body = {},
                 .headers = {{"cache-control", "no-cache"}}};
    // The producer runs with a writer after this function has returned, so it captures by value
    // and touches no local. It moves the subscription and the snapshot text out of the shared
    // state; copies of the response share that state, so only the first run finds them there.
    res.stream = [state, control, options](http::StreamWriter& out) {
        run_event_stream(std::move(state->subscription), std::move(state->snapshot), state->cursor,
                         control.run_store(), options, out);
    };
    return res;
}

Response get_feed(const DaemonControl& control, const Request& request) {
    auto query = http::read_cursor_query(request);
    if (!query) return std::move(query.error());
    const std::optional<int64_t> cursor = *query;
    std::vector<dto::FeedEventDto> feed;
    // Without a store, or when the read fails, the feed stays empty and the reply is still 200
    // with [].
    if (const auto& runs = control.run_store()) {
        // A cursor of 0 counts as none: cursor=12 reads the events after 12, cursor=0 reads the
        // newest ones.
        auto rows = cursor && *cursor != 0 ? runs->stream_events_after(*cursor)
                                           : runs->recent_stream_events();
        if (rows) feed = dto::feed_from_rows(*rows);
    }
    return http::record_reply(200, feed);
}

// Handlers keep copies of `control` and `events`, so neither argument has to outlive this call.
// The placeholder names in a path and the names given to `param` must stay equal, as nothing here
// ties them together at compile time.
http::Router build_router(const DaemonControl& control, const EventStreamOptions& events) {
    http::Router r;
    // Adapts handlers that need nothing from the request. The function pointer and the control
    // object are copied into the returned lambda, which therefore stays valid after this helper is
    // gone.
    auto with = [control](Response (*fn)(const DaemonControl&)) {
        return [control, fn](const Request&) { return fn(control); };
    };
    r.add(Verb::get, "/healthz", with(get_healthz));
    r.add(Verb::get, "/snapshot", with(get_snapshot));
    r.add(Verb::get, "/events",
          [control, events](const Request& req) { return get_events(control, req, events); });
    r.add(Verb::get, "/feed", [control](const Request& req) { return get_feed(control, req); });
    // Each route here that parses a body is registered with `Body::read`; a new one that calls a
    // body reader needs it too. A body that does not decode is answered with the reader's own
    // error, and the handler is not called.
    r.add(
        Verb::post, "/ops",
        [control](const Request& req) -> Response {
            auto op = http::read_json_body<dto::OpDto>(req);
            if (!op) return std::move(op.error());
            return post_ops(control, std::move(*op), req.stop);
        },
        http::Body::read);
    // Takes no body, but passes on the request's stop token, as the ops, continue and labels
    // routes do.
    r.add(Verb::post, "/killswitch",
          [control](const Request& req) { return post_killswitch(control, req.stop); });
    r.add(Verb::post, "/arm", with(post_arm));
    r.add(
        Verb::post, "/goal",
        [control](const Request& req) -> Response {
            auto request = http::read_json_body<dto::GoalRequestDto>(req);
            if (!request) return std::move(request.error());
            return post_goal(control, *request);
        },
        http::Body::read);
    r.add(Verb::get, "/goal", with(get_goal));
    r.add(Verb::delete_, "/goal", with(delete_goal));
    r.add(Verb::get, "/goal/last-models", with(get_goal_last_models));
    r.add(Verb::post, "/goal/stop", with(post_goal_stop));
    r.add(Verb::get, "/goals", with(get_goals));
    // POST /goals/r7/stop calls `stop_goal` with "r7".
    r.add(Verb::post, "/goals/{run_id}/stop",
          [control](const Request& req) { return stop_goal(control, req.param("run_id")); });
    r.add(Verb::delete_, "/goals/{run_id}", [control](const Request& req) {
        return delete_goals_run(control, req.param("run_id"));
    });
    r.add(Verb::get, "/inbox", with(get_inbox));
    r.add(Verb::post, "/inbox/clear-resolved", with(post_inbox_clear_resolved));
    // The body is read as raw JSON, not into a fixed type, so only a failed read is refused here
    // and the shape is left to the handler.
    r.add(
        Verb::post, "/inbox/{id}/resolve",
        [control](const Request& req) -> Response {
            auto body = http::read_json_value(req);
            if (!body) return std::move(body.error());
            return post_inbox_resolve(control, req.param("id"), *body);
        },
        http::Body::read);
    r.add(Verb::post, "/goals/{run_id}/approve", [control](const Request& req) {
        return post_goal_approve(control, req.param("run_id"));
    });
    r.add(
        Verb::post, "/batches",
        [control](const Request& req) -> Response {
            auto request = http::read_json_body<dto::BatchRegisterDto>(req);
            if (!request) return std::move(request.error());
            return post_batches(control, *request);
        },
        http::Body::read);
    r.add(Verb::get, "/batches", with(get_batches));
    r.add(Verb::post, "/batches/{batch_id}/approve", [control](const Request& req) {
        return post_batch_approve(control, req.param("batch_id"));
    });
    r.add(Verb::post, "/batches/{batch_id}/stop", [control](const Request& req) {
        return post_batch_stop(control, req.param("batch_id"));
    });
    r.add(Verb::delete_, "/batches/{batch_id}", [control](const Request& req) {
        return delete_batch(control, req.param("batch_id"));
    });
    // The stop token is needed because this handler sends to the orchestrator, once for each
    // question or sleeping session.
    r.add(Verb::post, "/goals/{run_id}/continue", [control](const Request& req) {
        return post_goal_continue(control, req.param("run_id"), req.stop);
    });
    // Uses both a path parameter and a body; the body is checked first, so a malformed one is
    // refused whatever the run id is.
    r.add(
        Verb::post, "/goals/{run_id}/report",
        [control](const Request& req) -> Response {
            auto body = http::read_json_body<dto::ModelSlotDto>(req);
            if (!body) return std::move(body.error());
            return post_goal_report(control, req.param("run_id"), *body);
        },
        http::Body::read);
    r.add(Verb::get, "/issue/{id}/labels", [control](const Request& req) {
        return get_issue_labels(control, req.param("id"), req.stop);
    });
    return r;
}

}  // namespace kivo_daemon::routes
