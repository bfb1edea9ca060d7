#pragma once

#include <optional>
#include <string_view>

#include "daemon/control.h"
#include "daemon/dto/goal_request.h"
#include "daemon/http/message.h"
#include "daemon/regression/batch.h"
#include "daemon/store/daemon_tables.h"

// The regression batch the operator registers over live runs that await approval, then
// approves, stops or forgets as one. One batch is registered at a time, kept in the daemon's
// meta table so that a restart still knows it.
namespace kivo_daemon::routes {

// The meta key the registered batch is stored under; "" once it is forgotten.
inline constexpr std::string_view kRegressionBatchKey = "regression_batch";

// The registered batch, or none when no row, an empty value, or a value that
// parse_batch_confirmation refuses. Nothing is logged or repaired.
std::optional<regression::BatchConfirmation> load_regression_batch(
    const store::DaemonTables& tables);

// POST /batches: registers `request` (replacing any earlier batch) with each run's plan digest
// of now. 409 while disarmed or when a live run's models differ from the request's or a run
// shows no plan to confirm; 422 for a bad batch id or no run ids; 500 when it cannot be stored;
// else 200 with the stored confirmation (keys sorted).
http::Response post_batches(const DaemonControl& control, const dto::BatchRegisterDto& request);

// GET /batches: [] without a batch, else the batch with each member's live state.
http::Response get_batches(const DaemonControl& control);

// POST /batches/{id}/approve: approves every member once every plan is still the confirmed
// one; 409 while disarmed or when a plan changed, 404 when `batch_id` is not the registered one.
http::Response post_batch_approve(const DaemonControl& control, std::string_view batch_id);

// POST /batches/{id}/stop: stops every member one after another; the batch stays registered.
http::Response post_batch_stop(const DaemonControl& control, std::string_view batch_id);

// DELETE /batches/{id}: forgets every member that is not live, then the batch itself.
http::Response delete_batch(const DaemonControl& control, std::string_view batch_id);

}  // namespace kivo_daemon::routes
