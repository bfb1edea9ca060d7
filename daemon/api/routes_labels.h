#pragma once

#include <stop_token>
#include <string_view>

#include "daemon/control.h"
#include "daemon/http/message.h"

// The tracker labels of one issue, and the product they point to.
namespace kivo_daemon::routes {

// GET /issue/{id}/labels: 200 {"issue","labels","product"}, `product` being the first label
// that names a known product (empty when none does); 404 {"error": text} when the tracker
// has no such issue, 502 {"error": text} for any other failure, with the tracker source's text
// unchanged. `stop` ends the wait for the tracker (the client hung up).
http::Response get_issue_labels(const DaemonControl& control, std::string_view id,
                                std::stop_token stop);

}  // namespace kivo_daemon::routes
