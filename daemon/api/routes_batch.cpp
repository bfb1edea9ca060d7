/*
 * Registers a set of goal runs as one batch and acts on its members together. Registering takes a
 * digest of each run's plan from the goal slot and stores it with the chosen models in the meta
 * table; approving computes the digests again and goes on only if they still match. Approve, stop
 * and delete first load that record and compare its id, then work through the members one by one
 * and report an outcome per run, so one refused member does not end the loop. The slot lock is
 * taken separately for each step, so runs may change between steps.
 */
#include "daemon/api/routes_batch.h"

#include <fmt/format.h>

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/util/json_record.h"
#include "core/util/log.h"
#include "core/verify/goal_progress.h"
#include "daemon/api/routes_approval.h"
#include "daemon/api/routes_goal.h"
#include "daemon/http/reply.h"
#include "daemon/regression/batch_id.h"

namespace kivo_daemon::routes {

namespace log = kivo_core::log;
namespace json = kivo_core::util::json;
using regression::BatchConfirmation;
using regression::BatchMember;

namespace {

constexpr std::string_view kTarget = "kivo_daemon::routes";

// Both absent agree, one absent disagrees, else the records must be equal.
bool same_models(const std::optional<dto::GoalModelsDto>& run,
                 const std::optional<dto::GoalModelsDto>& request) {
    // Past this line both hold a value, which the dereferences below rely on.
    if (!run || !request) return !run && !request;
    return *run == *request;
}

// The registered batch when its id is `batch_id` (bytewise), else the 404 to answer.
std::expected<BatchConfirmation, http::Response> registered(const DaemonControl& control,
                                                            std::string_view batch_id) {
    auto batch = load_regression_batch(control.tables());
    // The two 404 texts differ so that the operator can tell "no batch at all" from "another batch
    // is registered".
    if (!batch) return std::unexpected(http::error_reply(404, "batch не зарегистрирован"));
    if (batch->batch_id != batch_id) {
        return std::unexpected(http::error_reply(404, fmt::format("batch {} не найден", batch_id)));
    }
    return std::move(*batch);
}

// Whether the run may not be forgotten: live, going on in a live restart that has not closed
// it yet, or waiting for the boot's restart.
bool held(const DaemonControl& control, const std::string& run_id) {
    return control.goal_slot().with_lock(
        [&](GoalSlotState& s) { return s.hold_on(run_id) != RunHold::none; });
}

}  // namespace

std::optional<BatchConfirmation> load_regression_batch(const store::DaemonTables& tables) {
    auto text = tables.meta_get(kRegressionBatchKey);
    if (!text || text->empty()) return std::nullopt;
    auto batch = regression::parse_batch_confirmation(*text);
    // An unreadable record counts as no batch: the listing answers [], the routes that take an id
    // answer 404, and the next registration overwrites it.
    if (!batch) return std::nullopt;
    return std::move(*batch);
}

http::Response post_batches(const DaemonControl& control, const dto::BatchRegisterDto& request) {
    if (!control.is_armed()) return http::disarmed_reply();
    // The request's own form is checked before any run is looked at, so a malformed request gets
    // its 422 whatever state the runs are in.
    if (!is_valid_batch_id(request.batch_id)) {
        return http::error_reply(422, "batch_id — только [a-z0-9-]");
    }
    if (request.run_ids.empty()) return http::error_reply(422, "run_ids пуст");

    // Holds the first run, in request order, whose models differ. The id is copied out, so the
    // message is built after the lock is released.
    const std::optional<std::string> mismatch =
        control.goal_slot().with_lock([&](GoalSlotState& s) -> std::optional<std::string> {
            for (const std::string& run_id : request.run_ids) {
                auto it = s.handles.find(run_id);
                if (it == s.handles.end()) continue;  // the digest step names it
                // A run without models does not match a request that names some, nor the other way
                // round.
                if (!same_models(it->second.models, request.models)) return run_id;
            }
            return std::nullopt;
        });
    if (mismatch) {
        return http::error_reply(
            409, fmt::format("{}: модели прогона не совпадают с выбором batch", *mismatch));
    }

    // Computed for the whole list before anything is stored, so a run without a usable plan
    // refuses the registration and leaves an earlier batch in place.
    auto members = regression::compute_plan_digest(control.goal_slot(), request.run_ids);
    if (!members) return http::error_reply(409, members.error());

    // Absent models are stored as an explicit null, so the record has the same shape either way.
    const BatchConfirmation confirmation{
        .version = regression::kBatchConfirmationVersion,
        .batch_id = request.batch_id,
        .models = request.models ? request.models->to_value() : nlohmann::json(nullptr),
        .members = std::move(*members)};
    // The compact writer replaces bad UTF-8 rather than failing, so there is no write error to
    // answer here.
    if (auto stored =
            control.tables().meta_set(kRegressionBatchKey, json::to_compact(confirmation));
        !stored) {
        return http::error_reply(500,
                                 fmt::format("confirmation persist: {}", stored.error().text()));
    }
    // Replies with the very value that was stored, so the operator sees the digests that a later
    // approval is checked against.
    return http::json_reply(200, json::to_value(confirmation));
}

http::Response get_batches(const DaemonControl& control) {
    auto batch = load_regression_batch(control.tables());
    if (!batch) return http::json_reply(200, nlohmann::json::array());

    nlohmann::json members = nlohmann::json::array();
    // Starts true and is lowered by the first member that is not awaiting: with one member
    // awaiting and one gone the result is false. No members would leave it true, but registration
    // refuses an empty list.
    bool all_awaiting = true;
    // One lock covers the whole loop, so the members are looked up in the same state of the slot.
    control.goal_slot().with_lock([&](GoalSlotState& s) {
        for (const BatchMember& member : batch->members) {
            // These defaults describe a run that has no handle any more; a live one overwrites all
            // but its id and digest.
            nlohmann::json out{{"approved", false},
                               {"plan_digest", member.plan_digest},
                               {"run_id", member.run_id},
                               {"stage", "gone"},
                               {"target", ""}};
            bool awaiting = false;
            if (auto it = s.handles.find(member.run_id); it != s.handles.end()) {
                awaiting =
                    it->second.status.get().stage == kivo_core::scheduler::Stage::AwaitingApproval;
                // Approval and stage are read from separate sources, so a run may show as approved
                // and as awaiting approval at once.
                out["approved"] = it->second.approval.subscribe().get();
                out["stage"] = awaiting ? "awaiting_approval" : "other";
                out["target"] = it->second.target;
            }
            all_awaiting = all_awaiting && awaiting;
            members.push_back(std::move(out));
        }
    });
    return http::json_reply(200, nlohmann::json{{"all_awaiting", all_awaiting},
                                                {"batch_id", batch->batch_id},
                                                {"members", std::move(members)},
                                                {"models", batch->models}});
}

http::Response post_batch_approve(const DaemonControl& control, std::string_view batch_id) {
    if (!control.is_armed()) return http::disarmed_reply();
    auto batch = registered(control, batch_id);
    if (!batch) return std::move(batch.error());

    // Keeps the confirmed order, both for the digests compared below and for the approvals that
    // follow.
    std::vector<std::string> run_ids;
    run_ids.reserve(batch->members.size());
    for (const BatchMember& member : batch->members) run_ids.push_back(member.run_id);
    auto current = regression::compute_plan_digest(control.goal_slot(), run_ids);
    // A member whose digest can no longer be computed refuses the whole batch, at a point where
    // nothing has been approved yet.
    if (!current) {
        return http::error_reply(
            409, fmt::format("набор изменён — нужно новое подтверждение: {}", current.error()));
    }
    // A returned text describes the difference and becomes the reply. This is the last check that
    // covers the batch as a whole; from here on members succeed or fail singly.
    if (auto diff = regression::batch_members_diff(batch->members, *current)) {
        return http::error_reply(409, *diff);
    }

    // Each member is approved on its own: a plan that changes after the check above is
    // approved as it then stands.
    nlohmann::json results = nlohmann::json::object();
    // Counts deduped members too: with one newly approved, one approved earlier and one refused,
    // the count is 2 and the results show which is which.
    int approved = 0;
    for (const std::string& run_id : run_ids) {
        auto result = approve_run(control.run_store(), control.goal_slot(), run_id);
        std::string text;
        if (result) {
            // A fresh approval has no "deduped" key, so the default of false makes it "approved".
            text = result->value("deduped", false) ? "deduped" : "approved";
            ++approved;
        } else {
            const auto& error = result.error();
            // The type is checked before reading because get<std::string>() throws on any other
            // JSON type.
            text = error.contains("error") && error["error"].is_string()
                       ? fmt::format("error: {}", error["error"].get<std::string>())
                       : std::string("approve failed");
        }
        // Keyed by run id: an id listed twice would keep one entry, with the later outcome.
        results[run_id] = std::move(text);
    }
    return http::ok_reply({{"approved", approved}, {"results", std::move(results)}});
}

// Unlike approval, this does not check here whether the daemon is armed, and it compares no
// digests: a changed plan does not keep a run from being stopped.
http::Response post_batch_stop(const DaemonControl& control, std::string_view batch_id) {
    auto batch = registered(control, batch_id);
    if (!batch) return std::move(batch.error());
    nlohmann::json results = nlohmann::json::object();
    for (const BatchMember& member : batch->members) {
        const http::Response r = stop_goal(control, member.run_id);
        // Any status other than 200 is reported as "not-active"; the reason stays in the single
        // reply and is not passed on.
        results[member.run_id] = r.status == 200 ? "stopped" : "not-active";
    }
    return http::ok_reply({{"results", std::move(results)}});
}

http::Response delete_batch(const DaemonControl& control, std::string_view batch_id) {
    auto batch = registered(control, batch_id);
    if (!batch) return std::move(batch.error());
    nlohmann::json results = nlohmann::json::object();
    for (const BatchMember& member : batch->members) {
        // A held run is skipped, not stopped. The loop goes on, and the batch record is still
        // cleared at the end.
        if (held(control, member.run_id)) {
            results[member.run_id] = "still-active";
            continue;
        }
        // A failed forget keeps the run listed: its row would come back with the next start,
        // so it is not reported as forgotten.
        if (auto forgotten = control.goal_slot().forget_run(control.tables(), member.run_id);
            !forgotten) {
            log::error(kTarget, "batch cleanup: forget_goal_run провалился",
                       {{"e", forgotten.error().text()}, {"run_id", member.run_id}});
            results[member.run_id] = fmt::format("error: {}", forgotten.error().text());
            continue;
        }
        results[member.run_id] = "forgotten";
    }
    // Comes after the loop because the members are known from this record. It also runs when some
    // members were kept or failed, so later requests with this id get a 404. If the write itself
    // fails, the reply is a 500 without the per-run results, although members already forgotten
    // stay forgotten.
    if (auto cleared = control.tables().meta_set(kRegressionBatchKey, ""); !cleared) {
        return http::error_reply(500, fmt::format("batch unpersist: {}", cleared.error().text()));
    }
    return http::ok_reply({{"results", std::move(results)}});
}

}  // namespace kivo_daemon::routes
