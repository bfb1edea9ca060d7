#pragma once

#include "daemon/control.h"
#include "daemon/http/message.h"
#include "daemon/http/router.h"

// The control API: its route table and handlers.
namespace kivo_daemon::routes {

// The router of the control API: every method/path pair of the API, in registration order,
// each handler sharing `control`. A route whose handler is not built yet reads its inputs as
// the finished one will (so refusals are already final) and answers 501 {"error":"not
// implemented"}.
http::Router build_router(const DaemonControl& control);

// GET /healthz: 200
// {"armed":…,"ok":true,"run_id":"daemon","schema_version":"1","version":"0.28.0"}.
http::Response get_healthz(const DaemonControl& control);

// GET /snapshot: 200 with the latest snapshot as its JSON record.
http::Response get_snapshot(const DaemonControl& control);

}  // namespace kivo_daemon::routes
