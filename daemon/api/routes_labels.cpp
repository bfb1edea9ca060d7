/*
 * Turns one issue id into a JSON reply in a single pass: a tracker client is built from the one
 * the daemon control holds, the labels are fetched with it, and the product is picked from that
 * fetched list without a second request.
 */
#include "daemon/api/routes_labels.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/scheduler/fanout.h"
#include "daemon/api/issue_labels.h"
#include "daemon/http/reply.h"

namespace kivo_daemon::routes {

http::Response get_issue_labels(const DaemonControl& control, std::string_view id,
                                std::stop_token stop) {
    // Stays empty when the control has no labels client; the fetch is called all the same, so that
    // case also comes back through its result.
    std::optional<kivo_core::linear::LinearClient> client;
    if (const auto& shared = control.labels_client()) client.emplace(*shared);
    auto labels = fetch_issue_labels(client, id, std::move(stop));
    // The tracker answered that it has no such issue: the caller's id is wrong, not the tracker.
    if (!labels) return http::error_reply(labels.error().unknown_issue ? 404 : 502, labels.error().text);

    // `labels` holds a value only past the error return above, so the lookup must stay below it.
    auto product = kivo_core::scheduler::first_product_label(*labels);
    return http::json_reply(200, {{"issue", std::string(id)},
                                  {"labels", *labels},
                                  {"product", product ? product->label : std::string()}});
}

}  // namespace kivo_daemon::routes
