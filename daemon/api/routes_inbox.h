#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "daemon/control.h"
#include "daemon/http/message.h"

// The operator inbox: what waits for a person, computed from the decision ledger, the latest
// snapshot's credit state and the goal runs still open. It has no table of its own; handling
// and hiding an item are ledger rows too, and the inbox never deletes one.
namespace kivo_daemon::routes {

// The run id an inbox item's rows are journalled under: the id's part before the first ':',
// or "daemon" when it has none.
std::string_view inbox_scope(std::string_view id);

// GET /inbox: always 200 with a bare array of items (keys sorted, `run_id` and `resolution`
// left out when absent), the session-limit item first, then the ledger items newest first;
// the newest row of each (run, kind, source) stands for it, cleared ids are left out, and a
// store read that fails shows less instead of failing.
http::Response get_inbox(const DaemonControl& control);

// POST /inbox/{id}/resolve: records `body`'s string `action` (else "resolved") as the id's
// resolution: 200 {"ok":true}; 200 {"deduped":true,"ok":true} and nothing written when the
// id's scope already holds a row for it; 500 {"error": <store error>} when the write fails.
http::Response post_inbox_resolve(const DaemonControl& control, std::string_view id,
                                  const nlohmann::json& body);

// POST /inbox/clear-resolved: one tombstone per resolved id not yet cleared; a tombstone that
// cannot be written is logged and tried again by the next call. 200 {"cleared":N,"ok":true}.
http::Response post_inbox_clear_resolved(const DaemonControl& control);

}  // namespace kivo_daemon::routes
