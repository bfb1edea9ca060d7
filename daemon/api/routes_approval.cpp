/*
 * Lets the operator move a waiting run on. Approving sets the run's approval watch to true;
 * continuing answers its open questions and resumes its hibernated sessions through the
 * orchestrator's queue. Both handlers refuse while the daemon is disarmed, and both leave a row in
 * the run's ledger, approval before its send and continue after its sends. An approval already
 * given, or a continue that resumes nothing, is still a 200, marked `deduped`.
 */
#include "daemon/api/routes_approval.h"

#include <fmt/format.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/orchestrator/op.h"
#include "core/store/gate_records.h"
#include "core/util/clock.h"
#include "daemon/api/routes_goal.h"
#include "daemon/http/reply.h"

namespace kivo_daemon::routes {

namespace orch = kivo_core::orchestrator;
using kivo_core::store::ActionRow;
using kivo_core::store::RunStore;

namespace {

constexpr std::string_view kNotActive = "нет активной цели";

nlohmann::json error_object(std::string_view text) {
    return {{"error", text}};
}

// A run is live while the slot holds a handle for it. The lock is released on return, so the
// answer may be out of date when the caller uses it.
bool is_live(GoalSlot& slot, std::string_view run_id) {
    return slot.with_lock(
        [&](GoalSlotState& s) { return s.handles.contains(std::string(run_id)); });
}

// An operator act on the run, in the run's ledger. The act stands whether or not the row does.
void journal(const std::optional<RunStore>& runs, std::string_view run_id, std::string request_id,
             std::string decision, std::string why) {
    if (!runs) return;
    (void)runs->insert_action(run_id, ActionRow{.at = std::to_string(kivo_core::util::now_unix()),
                                                .repo = "",
                                                .issue = "",
                                                .request_id = std::move(request_id),
                                                .decision = std::move(decision),
                                                .why = std::move(why),
                                                .auto_ = "operator"});
}

http::Response orchestrator_stopped() {
    return http::json_reply(503, {{"error", "orchestrator stopped"}, {"ok", false}});
}

}  // namespace

// Checks the run, writes the ledger row, then sends, taking the slot lock twice so that the store
// is not written under it. Both outcomes are ready JSON bodies: the handler sends the value with
// 200 and the error with 409.
std::expected<nlohmann::json, nlohmann::json> approve_run(const std::optional<RunStore>& runs,
                                                         GoalSlot& slot,
                                                         std::string_view run_id) {
    // The lookup leaves the lock as a plain value, so no iterator into the handles is used after
    // they may have changed.
    enum class Found { not_live, approved, waiting };
    const Found found = slot.with_lock([&](GoalSlotState& s) {
        auto it = s.handles.find(std::string(run_id));
        if (it == s.handles.end()) return Found::not_live;
        // The watch's current value is the approval itself, read through a short-lived
        // subscription.
        return it->second.approval.subscribe().get() ? Found::approved : Found::waiting;
    });
    if (found == Found::not_live) return std::unexpected(error_object(kNotActive));
    // A repeated approval returns here, before a second ledger row or a second send.
    if (found == Found::approved) return nlohmann::json{{"deduped", true}, {"ok", true}};

    // Journalled before the send: an approval that reaches the runner is always on record.
    journal(runs, run_id, fmt::format("approve:{}", run_id), "plan-approved",
            "план подтверждён оператором");

    // A watch send never waits, so it is made under the slot lock, on the handle as it is now:
    // a run whose handle has gone meanwhile has ended as well.
    const bool delivered = slot.with_lock([&](GoalSlotState& s) {
        auto it = s.handles.find(std::string(run_id));
        // False both when the handle is gone and when the send was not received; the caller is
        // told in either case that the run has ended.
        return it != s.handles.end() && it->second.approval.send_if_received(true);
    });
    if (!delivered) return std::unexpected(error_object("прогон уже завершился"));
    return nlohmann::json{{"ok", true}};
}

http::Response post_goal_approve(const DaemonControl& control, std::string_view run_id) {
    if (!control.is_armed()) return http::disarmed_reply();
    // An unknown id gets its own refusal here; a known run without a handle goes on and gets the
    // 409 from `approve_run`.
    if (auto unknown = refuse_unknown_run(control, run_id)) return std::move(*unknown);
    auto approved = approve_run(control.run_store(), control.goal_slot(), run_id);
    if (!approved) return http::json_reply(409, approved.error());
    return http::json_reply(200, *approved);
}

// Builds the input for a question as if the operator had picked the first option. The prompt
// serves as the key under `answers` and as the `question` text, so the two match exactly. The
// verification text goes into that option's description and into the instruction to check the
// result first.
nlohmann::json continue_answer(std::string_view prompt, std::string_view verification) {
    const std::string key(prompt);
    const nlohmann::json options = nlohmann::json::array(
        {{{"description", verification}, {"label", "Продолжить"}},
         {{"description", "Действие ещё не выполнено — продолжай ждать"}, {"label", "Ещё жду"}}});
    return {{"answers",
             {{key, fmt::format("Оператор нажал «Продолжить». Сначала проверь результат внешнего "
                                "действия: {}. Если проверка не прошла, подними human-blocker "
                                "заново с точным обновлённым объяснением. Если прошла — продолжи "
                                "текущую задачу с прежнего места.",
                                verification)}}},
            {"questions", nlohmann::json::array({{{"header", "Нужен человек"},
                                                  {"multiSelect", false},
                                                  {"options", options},
                                                  {"question", key}}})}};
}

// Claims the stored session, then queues its resumption; a failed claim and one already won
// elsewhere both give `taken`. Needs a run store, as the optional is dereferenced unchecked: the
// continue handler meets this because its keys were loaded from that store.
ResumeSent resume_hibernated(const DaemonControl& control, std::string run_id, std::string key,
                             std::optional<std::string> answer, std::stop_token stop) {
    // Only one claim of a row succeeds, so two answers never resume a session twice.
    auto claimed = control.run_store()->claim_hibernated_session(run_id, key);
    if (!claimed || !*claimed) return ResumeSent::taken;
    if (!control.ops().send(
            orch::ResumeBlockedOp{
                .run_id = std::move(run_id), .key = std::move(key), .answer = std::move(answer)},
            std::move(stop))) {
        return ResumeSent::stopped;
    }
    return ResumeSent::sent;
}

http::Response post_goal_continue(const DaemonControl& control, std::string_view run_id,
                                  std::stop_token stop) {
    if (!control.is_armed()) return http::disarmed_reply();
    // A run that is no longer live may still have sessions asleep on their questions: they
    // are resumed all the same.
    const bool live = is_live(control.goal_slot(), run_id);

    // The run's hibernated sessions are resumed; their questions are not answered as well.
    std::vector<std::string> hibernated;
    std::set<std::string, std::less<>> hibernated_keys;
    if (const auto& runs = control.run_store()) {
        if (auto rows = runs->load_hibernated_sessions()) {
            for (auto& row : *rows) {
                if (row.run_id != run_id) continue;
                // The set gets its copy first, because the next line moves the key out of the row.
                hibernated_keys.insert(row.key);
                hibernated.push_back(std::move(row.key));
            }
        }
    }

    // With nothing live and nothing asleep, an unknown id gets its own refusal and an ended run
    // gets 409.
    if (!live && hibernated.empty()) {
        if (auto unknown = refuse_unknown_run(control, run_id)) return std::move(*unknown);
        return http::error_reply(409, kNotActive);
    }

    // The colon closes the id: for run "r1" the prefix "r1:" does not match a session of run
    // "r10".
    const std::string prefix = fmt::format("{}:", run_id);
    std::vector<kivo_core::store::PendingRequest> questions;
    if (live) {
        const auto snapshot = control.snapshot();
        for (const auto& request : snapshot->pending) {
            // Only requests of this run with both an issue and a verification text are answered. A
            // question whose session is hibernated is left out, since resuming that session deals
            // with it.
            if (!request.session_key.starts_with(prefix) || request.issue.empty() ||
                request.verification.empty() || hibernated_keys.contains(request.session_key)) {
                continue;
            }
            questions.push_back(request);
        }
    }
    if (questions.empty() && hibernated.empty()) {
        return http::json_reply(200, {{"continued", 0}, {"deduped", true}, {"ok", true}});
    }

    auto ops = control.ops();
    std::size_t continued = 0;
    for (auto& question : questions) {
        // The pending request's id goes back as `tool_use_id`, which ties the answer to the gate
        // it belongs to. Moving it out leaves the prompt and verification intact for the answer.
        orch::ResolveGateOp op{
            .tool_use_id = std::move(question.request_id),
            .decision = kivo_core::gate::AllowWith{
                .input = continue_answer(question.prompt, question.verification)}};
        if (!ops.send(std::move(op), stop)) return orchestrator_stopped();
        ++continued;
    }
    for (auto& key : hibernated) {
        const ResumeSent sent =
            resume_hibernated(control, std::string(run_id), std::move(key), std::nullopt, stop);
        // `taken` is no error: that session was not claimed by this call, so it is just not
        // counted. Two questions and three sessions, one of them taken, give `continued` 4.
        if (sent == ResumeSent::stopped) return orchestrator_stopped();
        if (sent == ResumeSent::sent) ++continued;
    }

    // When each session was taken and there were no questions, nothing was done: no row is written
    // and the reply says `deduped`.
    if (continued > 0) {
        journal(control.run_store(), run_id, fmt::format("continue:{}", run_id), "continue",
                fmt::format("оператор продолжил human-blocker'ы прогона ({})", continued));
    }
    return http::json_reply(
        200, {{"continued", continued}, {"deduped", continued == 0}, {"ok", true}});
}

}  // namespace kivo_daemon::routes
