#pragma once

#include "daemon/api/event_stream.h"
#include "daemon/control.h"
#include "daemon/http/message.h"
#include "daemon/http/router.h"

// The control API: its route table and handlers.
namespace kivo_daemon::routes {

// The router of the control API: every method/path pair of the API, in registration order,
// each handler sharing `control`. A route whose handler is not built yet reads its inputs as
// the finished one will (so refusals are already final) and answers 501 {"error":"not
// implemented"}.
http::Router build_router(const DaemonControl& control, const EventStreamOptions& events = {});

// GET /healthz: 200
// {"armed":…,"ok":true,"run_id":"daemon","schema_version":"1","version":"0.28.0"}; once the
// orchestrator task has died, 503 with "ok" false and "error" "orchestrator died: {why}".
http::Response get_healthz(const DaemonControl& control);

// GET /snapshot: 200 with the latest snapshot as its JSON record.
http::Response get_snapshot(const DaemonControl& control);

// GET /events: 200 text/event-stream: subscribes first, then streams the current snapshot, the
// stored events after the resume cursor (the `last-event-id` header when it is an integer,
// else the query's `cursor`), then the live events, until the client goes or the subscriber
// lags or the stream closes.
http::Response get_events(const DaemonControl& control, const http::Request& request,
                          const EventStreamOptions& options);

// GET /feed: 200 with a JSON array of stored events: those after a non-zero `cursor` (up to
// 5000), else the newest 5000, oldest first; [] when the store cannot be read.
http::Response get_feed(const DaemonControl& control, const http::Request& request);

}  // namespace kivo_daemon::routes
