/*
 * Computes the operator's inbox from ledger rows on each request and records the operator's
 * answers as further ledger rows. A read collects attention rows, resolutions and tombstones,
 * keeps the newest attention row per key, drops cleared ids, attaches resolutions, and adds one
 * item for a credit limit that holds up open runs. Resolve and clear share one row format, and the
 * item id in request_id ties their rows to the item. An id must be resolved before a clear can
 * hide it.
 */
#include "daemon/api/routes_inbox.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/util/clock.h"
#include "core/util/json_record.h"
#include "core/util/log.h"
#include "daemon/http/reply.h"
#include "daemon/store/attention.h"

namespace kivo_daemon::routes {

namespace log = kivo_core::log;
using kivo_core::store::ActionRecord;
using kivo_core::store::ActionRow;

namespace {

// One entry of the inbox, as GET /inbox lists it, and the latest resolution recorded for it.
struct InboxResolution {
    // Taken from the `why` column of the resolve row, where the operator's chosen action is
    // stored.
    std::string action;
    std::string at;  // Unix seconds, decimal
    std::string by;
    bool operator==(const InboxResolution&) const = default;
};
KIVO_RECORD(InboxResolution, action, at, by);

struct InboxItem {
    // Run id and ledger row id joined by a colon, such as "r1:4", or the fixed session-limit id. A
    // newer row of the same key therefore has a new id and does not inherit an old resolution.
    std::string id;
    std::optional<std::string> run_id;
    std::string kind;
    // The issue of the row, or its repo when the row names no issue.
    std::string source;
    std::string summary;
    std::vector<std::string> actions;
    std::optional<InboxResolution> resolution;
    std::string at;
    bool operator==(const InboxItem&) const = default;
};
KIVO_RECORD_FIELDS(InboxItem, KIVO_FIELD(id), KIVO_FIELD(run_id).omit_when_absent(),
                   KIVO_FIELD(kind), KIVO_FIELD(source), KIVO_FIELD(summary), KIVO_FIELD(actions),
                   KIVO_FIELD(resolution).omit_when_absent(), KIVO_FIELD(at));

constexpr std::string_view kTarget = "kivo_daemon::routes";
// These decisions are stored in the ledger and searched for by value, so changing one would cut
// the inbox off from rows already written.
constexpr std::string_view kResolveDecision = "inbox-resolve";
constexpr std::string_view kClearedDecision = "inbox-cleared";
// It has no colon, so inbox_scope files its rows under "daemon".
constexpr std::string_view kSessionLimitId = "session-limit";

// The inbox kind of an attention decision.
std::string_view inbox_kind(std::string_view decision) {
    if (decision == "gate-timeout-park") return "approval";
    if (decision == "merge-conflict" || decision == "merge-escalation") return "merge_conflict";
    // The work is done and the tracker refused to record it: nothing to restart or to merge.
    if (decision == "publish-failed") return "publish_failed";
    return "failed_needs_human";
}

std::vector<std::string> actions_of(std::string_view kind) {
    if (kind == "approval" || kind == "publish_failed") return {"open-log", "park"};
    if (kind == "merge_conflict") return {"open-worktree", "open-log", "park"};
    return {"restart-issue", "open-log", "park"};
}

// The ledger rows of `decisions`, oldest first; none when there is no store or it fails.
std::vector<ActionRecord> read_rows(const DaemonControl& control,
                                    std::vector<std::string> decisions) {
    const auto& runs = control.run_store();
    if (!runs) return {};
    auto rows = runs->actions_by_decision(decisions);
    return rows ? std::move(*rows) : std::vector<ActionRecord>{};
}

// Collects request ids, and duplicates fold into one. The transparent comparison allows lookups by
// string_view without building a string.
std::set<std::string, std::less<>> tombstones_of(const std::vector<ActionRecord>& cleared) {
    std::set<std::string, std::less<>> ids;
    for (const auto& row : cleared) ids.insert(row.request_id);
    return ids;
}

// A row the inbox journals for `id`, stamped now.
ActionRow inbox_row(std::string_view id, std::string_view decision, std::string why) {
    return ActionRow{.at = kivo_core::util::now_epoch_secs_text(),
                     .repo = "",
                     .issue = "",
                     .request_id = std::string(id),
                     .decision = std::string(decision),
                     .why = std::move(why),
                     .auto_ = "operator"};
}

// The journal items: the newest row per (run, kind, source), oldest first, cleared ids left
// out, each with its latest resolution.
std::vector<InboxItem> journal_items(
    const std::vector<ActionRecord>& attention,
    const std::map<std::string, InboxResolution, std::less<>>& resolved,
    const std::set<std::string, std::less<>>& tombstones) {
    using Key = std::tuple<std::string, std::string, std::string>;
    std::map<Key, std::pair<int64_t, InboxItem>> newest;
    for (const auto& row : attention) {
        const std::string_view kind = inbox_kind(row.decision);
        InboxItem item{.id = fmt::format("{}:{}", row.run_id, row.id),
                       .run_id = row.run_id,
                       .kind = std::string(kind),
                       .source = row.issue.empty() ? row.repo : row.issue,
                       .summary = row.why,
                       .actions = actions_of(kind),
                       .resolution = std::nullopt,
                       .at = row.at};
        // The key copies kind and source out of the item, so it must be built before the item is
        // moved into the map.
        Key key{row.run_id, item.kind, item.source};
        auto it = newest.find(key);
        if (it == newest.end()) {
            newest.emplace(std::move(key), std::pair{row.id, std::move(item)});
        } else if (row.id > it->second.first) {
            // Comparing row ids keeps the newest row whatever order the input has: with conflict
            // rows 1 and 4 for one issue, row 4 stays.
            it->second = {row.id, std::move(item)};
        }
    }
    // The map is ordered by run, kind and source, so its entries are moved out and sorted by row
    // id to get back the ledger's order.
    std::vector<std::pair<int64_t, InboxItem>> kept;
    kept.reserve(newest.size());
    for (auto& [key, entry] : newest) kept.push_back(std::move(entry));
    std::ranges::sort(kept, {}, &std::pair<int64_t, InboxItem>::first);

    std::vector<InboxItem> items;
    items.reserve(kept.size());
    for (auto& [row_id, item] : kept) {
        // Cleared ids are dropped only after the newest row was chosen. If "r1:4" is cleared, row
        // 1 of the same key does not come back, while a later row 9 shows up as a new item.
        if (tombstones.contains(item.id)) continue;
        if (auto r = resolved.find(item.id); r != resolved.end()) item.resolution = r->second;
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace

// "a:b:c" gives "a" and "plain" gives "daemon". The result may point into `id`, so it must not
// outlive it.
std::string_view inbox_scope(std::string_view id) {
    const auto colon = id.find(':');
    return colon == std::string_view::npos ? std::string_view("daemon") : id.substr(0, colon);
}

http::Response get_inbox(const DaemonControl& control) {
    std::vector<std::string> kinds(kAttentionKinds.begin(), kAttentionKinds.end());
    const auto attention = read_rows(control, std::move(kinds));
    const auto resolves = read_rows(control, {std::string(kResolveDecision)});
    const auto tombstones = tombstones_of(read_rows(control, {std::string(kClearedDecision)}));

    // The latest resolution per id: rows come oldest first, so a later one overwrites.
    std::map<std::string, InboxResolution, std::less<>> resolved;
    for (const auto& row : resolves) {
        // The columns are reused: `why` holds the action and `auto_` holds who acted.
        resolved.insert_or_assign(
            row.request_id, InboxResolution{.action = row.why, .at = row.at, .by = row.auto_});
    }

    auto items = journal_items(attention, resolved, tombstones);

    // The credit state is copied out; the snapshot is let go before the store is read again.
    const kivo_core::orchestrator::CreditStatus credit = control.snapshot()->credit;
    // The id is fixed, so once it has been cleared this item stays hidden for later credit limits
    // too.
    if (credit.limited && !tombstones.contains(kSessionLimitId)) {
        auto open = control.tables().list_goal_runs(store::GoalRunListing::open_oldest_first);
        // A failed listing counts as no open runs, which leaves the item out instead of failing
        // the request.
        const size_t live = open ? open->size() : 0;
        if (live > 0) {
            const std::string hint = credit.reset_hint ? " — " + *credit.reset_hint : "";
            InboxItem item{
                .id = std::string(kSessionLimitId),
                .run_id = std::nullopt,
                .kind = "failed_needs_human",
                .source = "credit",
                .summary = fmt::format("прогоны стоят: session limit ({} живых){}", live, hint),
                .actions = {"open-log"},
                .resolution = std::nullopt,
                .at = ""};
            // This item never passes through journal_items, so its resolution has to be looked up
            // here.
            if (auto r = resolved.find(item.id); r != resolved.end()) item.resolution = r->second;
            items.push_back(std::move(item));
        }
    }

    // The items are oldest first with the session limit appended last, so one reversal puts it in
    // front and the newest row next.
    std::ranges::reverse(items);
    return http::json_reply(200, kivo_core::util::json::to_value(items));
}

http::Response post_inbox_resolve(const DaemonControl& control, std::string_view id,
                                  const nlohmann::json& body) {
    // The default holds for a body that is not an object and for an action that is missing or not
    // a string. An empty string is still a string and is recorded as it is.
    std::string action = "resolved";
    if (body.is_object()) {
        if (auto it = body.find("action"); it != body.end() && it->is_string()) {
            action = it->get<std::string>();
        }
    }
    const std::string_view scope = inbox_scope(id);
    const auto& runs = control.run_store();
    // Reading and clearing answer 200 without a store, but here the operator's action would be
    // lost, so the request fails.
    if (!runs) return http::error_reply(500, "store: run store unavailable");
    // A failed check is no reason to lose the operator's resolve: it goes on to the write.
    if (auto seen = runs->has_action_for_request(scope, id); seen && *seen) {
        // The check names no decision, so a tombstone for the id counts as well as an earlier
        // resolve: the first action stands, even after clearing.
        return http::ok_reply({{"deduped", true}});
    }
    if (auto written = runs->insert_action(scope, inbox_row(id, kResolveDecision, action));
        !written) {
        return http::error_reply(500, written.error().text());
    }
    return http::ok_reply();
}

http::Response post_inbox_clear_resolved(const DaemonControl& control) {
    int64_t cleared = 0;
    const auto& runs = control.run_store();
    if (!runs) return http::ok_reply({{"cleared", cleared}});
    const auto resolves = read_rows(control, {std::string(kResolveDecision)});
    // Starts with the ids already cleared and grows in the loop. With resolves for a, b and b
    // again, and a already cleared, only one tombstone is written, for b.
    auto handled = tombstones_of(read_rows(control, {std::string(kClearedDecision)}));
    for (const auto& row : resolves) {
        // Each id is tried once per call; one whose tombstone fails is tried again next call.
        if (!handled.insert(row.request_id).second) continue;
        const std::string_view scope = inbox_scope(row.request_id);
        auto written = runs->insert_action(
            scope, inbox_row(row.request_id, kClearedDecision, "clear-resolved"));
        if (!written) {
            log::warn(kTarget, "inbox-clear: tombstone не записался",
                      {{"e", written.error().text()}, {"run_id", scope}, {"id", row.request_id}});
            // One failed write does not stop the others, and the count leaves it out.
            continue;
        }
        ++cleared;
    }
    return http::ok_reply({{"cleared", cleared}});
}

}  // namespace kivo_daemon::routes
