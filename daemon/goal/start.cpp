#include "daemon/goal/start.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <set>
#include <utility>

#include "core/util/clock.h"
#include "core/util/log.h"
#include "core/util/task.h"
#include "core/util/text.h"
#include "core/util/watch.h"
#include "daemon/goal/settings.h"
#include "daemon/goal/task.h"
#include "daemon/goalstatus/build.h"
#include "daemon/http/reply.h"

namespace kivo_daemon {

namespace util = kivo_core::util;
namespace log = kivo_core::log;
using kivo_core::scheduler::GoalProgress;

namespace {

constexpr std::string_view kTarget = "kivo_daemon";

// Generated run ids count from 0 in each process; ids given by the caller do not count.
std::atomic<std::uint64_t> g_next_run_number{0};

std::string new_run_id() {
    const std::uint64_t n = g_next_run_number.fetch_add(1);
    return fmt::format("goal-{}-{}", util::now_epoch_ms(), n);
}

// A handle whose run has ended, or whose runner has published its end, is no longer live.
bool is_over(GoalHandle& handle) {
    if (handle.task.finished()) return true;
    // A look at the current value through a copy, which alone counts it as seen.
    auto reader = handle.status;
    return reader
        .wait_for([](const GoalProgress& p) { return p.end.has_value(); }, {}, util::no_wait)
        .has_value();
}

// The runs whose work of an issue a new run meets: those it may take over, newest report
// first, and those waiting for their restart, whose work it only names.
struct EarlierRuns {
    std::vector<std::string> ended;
    std::vector<std::string> queued;
};

// Every run the slot knows is an earlier run of the new one, whatever its target: the work an
// issue's last run left belongs to the issue. So is every run the operator forgot: forgetting
// drops a run's record, not its work, which would be left on its branch for good, named by
// nobody. Left out are the run itself (`given_id`, a run continued under its own id), the live
// runs and the runs a live run restarted (their work is that run's), and the runs the resume
// queue still holds, which go to `queued` unless this start is their restart (`resumed_from`).
// Called after the purge, so every handle left is live.
EarlierRuns earlier_runs_of(const GoalSlotState& s, const std::optional<std::string>& given_id,
                            const std::optional<std::string>& resumed_from) {
    std::set<std::string, std::less<>> held;
    if (given_id) held.insert(*given_id);
    for (const auto& [run_id, handle] : s.handles) {
        held.insert(run_id);
        if (handle.resumed_from) held.insert(*handle.resumed_from);
    }
    EarlierRuns out;
    for (const dto::ResumeTarget& target : s.resume_queue) {
        for (const auto& id : {target.run_id, target.resumed_from}) {
            if (!id || id == resumed_from || !held.insert(*id).second) continue;
            out.queued.push_back(*id);
        }
    }
    // (time of the last report, run id)
    std::vector<std::pair<std::int64_t, const std::string*>> found;
    for (const auto& [run_id, status] : s.runs) {
        if (!held.contains(run_id)) found.emplace_back(status.reported_at.value_or(0), &run_id);
    }
    for (const auto& [run_id, reported_at] : s.forgotten) {
        if (!held.contains(run_id) && !s.runs.contains(run_id)) {
            found.emplace_back(reported_at, &run_id);
        }
    }
    std::ranges::sort(found, [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : *a.second > *b.second;
    });
    for (const auto& [at, run_id] : found) out.ended.push_back(*run_id);
    return out;
}

// The refusal of a hand start of a target whose interrupted run waits for its restart (its id
// in {}).
constexpr std::string_view kTargetQueuedForRestart =
    "цель ждёт авто-перезапуска: {} — она продолжится сама; чтобы начать заново, сначала "
    "останови прогон (/goals/{}/stop)";

// The answer to a start that the daemon's stop cuts off.
GoalStartRefusal stopped_refusal() {
    return GoalStartRefusal{.status = 503, .error = "orchestrator stopped"};
}

// The answer to a restart whose interrupted run an operator stopped in the queue.
GoalStartRefusal stopped_in_queue_refusal() {
    return GoalStartRefusal{.status = 409, .error = std::string(kStoppedBeforeRestart)};
}

// Whether the resume queue still holds `queued` (always true for a start not from the queue).
bool still_queued(const GoalSlotState& s, const dto::ResumeTarget* queued) {
    return queued == nullptr || std::ranges::find(s.resume_queue, *queued) != s.resume_queue.end();
}

}  // namespace

http::Response GoalStartRefusal::reply() const {
    nlohmann::json extra = nlohmann::json::object();
    if (goal_id) extra["goal_id"] = *goal_id;
    return http::error_reply(status, error, std::move(extra));
}

std::expected<std::string, GoalStartRefusal> start_goal(const DaemonControl& control,
                                                        const dto::GoalRequestDto& request,
                                                        std::optional<std::string> given_id,
                                                        const dto::ResumeTarget* queued) {
    GoalSlot& slot = control.goal_slot();
    // A stopping daemon launches nothing: a run started now would outlive its wait for the runs.
    if (slot.with_lock([](const GoalSlotState& s) { return s.closing; })) {
        return std::unexpected(stopped_refusal());
    }
    if (!control.is_armed()) {
        return std::unexpected(
            GoalStartRefusal{.status = 409, .error = std::string(http::kDisarmedText)});
    }
    // The autonomy is settled once, here: the launcher runs the goal with it and its status
    // shows it, the default included. A word nobody meant is refused before anything starts.
    auto autonomy = goal_autonomy(request);
    if (!autonomy) {
        return std::unexpected(
            GoalStartRefusal{.status = 409, .error = std::move(autonomy.error())});
    }
    dto::GoalRequestDto settled = request;
    settled.autonomy = *autonomy;
    const std::string autonomy_text(dto::autonomy_name(*autonomy));
    const std::string& target = request.target;

    std::string run_id;
    // Purged handles are dropped after the lock: dropping one releases its watch ends.
    std::vector<GoalHandle> purged;
    EarlierRuns earlier;
    auto conflict = slot.with_lock([&](GoalSlotState& s) -> std::optional<GoalStartRefusal> {
        if (!still_queued(s, queued)) return stopped_in_queue_refusal();
        for (auto it = s.handles.begin(); it != s.handles.end();) {
            if (is_over(it->second)) {
                purged.push_back(std::move(it->second));
                it = s.handles.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto& [run_id, handle] : s.handles) {
            // A given id that a live run holds would replace that run's handle and leave the
            // run out of reach: the same conflict as a live run of the target.
            if (handle.target == target || (given_id && run_id == *given_id)) {
                return GoalStartRefusal{.status = 409,
                                        .error = fmt::format("цель уже идёт: {}", target),
                                        .goal_id = run_id};
            }
        }
        if (s.starting.contains(target)) {
            return GoalStartRefusal{.status = 409,
                                    .error = fmt::format("цель уже запускается: {}", target)};
        }
        // A run of the target waits for its restart: the restart would be refused beside this
        // run, and the interrupted run's work, left to it, would stay on its branch.
        if (queued == nullptr) {
            for (const dto::ResumeTarget& waiting : s.resume_queue) {
                const std::optional<std::string>& id =
                    waiting.run_id ? waiting.run_id : waiting.resumed_from;
                if (waiting.target != target || !id) continue;
                return GoalStartRefusal{
                    .status = 409,
                    .error = fmt::format(fmt::runtime(kTargetQueuedForRestart), target, *id),
                    .goal_id = *id};
            }
        }
        s.starting.insert(target);
        run_id = given_id ? *given_id : new_run_id();
        // Issues it claims before it is live are held all the same.
        s.launching.insert(run_id);
        earlier = earlier_runs_of(s, given_id, request.resumed_from);
        return std::nullopt;
    });
    purged.clear();
    if (conflict) return std::unexpected(std::move(*conflict));

    auto [status_tx, status_rx] = util::watch(GoalProgress{});
    auto [approval_tx, approval_rx] = util::watch(request.approved);

    auto launched = control.launch_goal(settled, GoalLaunchContext{
                                                     .run_id = run_id,
                                                     .ops = control.ops(),
                                                     .snapshots = control.snapshot_receiver(),
                                                     .status = std::move(status_tx),
                                                     .approval = std::move(approval_rx),
                                                     .earlier_runs = std::move(earlier.ended),
                                                     .queued_runs = std::move(earlier.queued),
                                                     .claim_issue =
                                                         [control, run_id,
                                                          resumed_from = request.resumed_from](
                                                             const std::string& issue) {
                                                             return control.goal_slot().with_lock(
                                                                 [&](GoalSlotState& s) {
                                                                     return s.claim_issue(
                                                                         run_id, resumed_from,
                                                                         issue);
                                                                 });
                                                         },
                                                 });
    if (!launched) {
        slot.with_lock([&](GoalSlotState& s) {
            s.starting.erase(target);
            s.launching.erase(run_id);
        });
        return std::unexpected(
            GoalStartRefusal{.status = 503, .error = std::move(launched.error())});
    }

    GoalTaskStart task_start{
        .run_id = run_id,
        .target = target,
        .autonomy = autonomy_text,
        .warnings = {},
        .models = request.models,
        .resumed_from = request.resumed_from,
        .status = status_rx,
        .run = launched->share(),
    };
    std::optional<GoalStartRefusal> cut_off = slot.with_lock([&](GoalSlotState& s) {
        s.starting.erase(target);
        s.launching.erase(run_id);
        if (s.closing || !still_queued(s, queued)) {
            // The daemon began to stop while this run was being launched, after it had taken
            // the live runs to cut them off, or an operator stopped the run it restarts: this
            // one is cut off with them, and waited for.
            s.keep_unwinding(*launched);
            return std::optional(s.closing ? stopped_refusal() : stopped_in_queue_refusal());
        }
        // Registered and out of the queue in one step: a stop finds the run either queued or
        // live, never neither.
        if (queued) {
            // The issues the interrupted run held are its restart's.
            if (const auto& from = queued->run_id ? queued->run_id : queued->resumed_from;
                from && *from != run_id) {
                s.hand_issues_on(*from, run_id);
            }
            std::erase(s.resume_queue, *queued);
        }
        auto reader = status_rx;
        dto::GoalStatusDto first = build_goal_status(run_id, target, reader.get(), {});
        first.reported_at = static_cast<std::int64_t>(util::now_unix());
        first.autonomy = autonomy_text;
        first.models = request.models;
        first.resumed_from = request.resumed_from;
        s.current_run_id = run_id;
        s.runs.insert_or_assign(run_id, std::move(first));
        s.handles.insert_or_assign(run_id, GoalHandle{
                                               .run_id = run_id,
                                               .target = target,
                                               .autonomy = autonomy_text,
                                               .warnings = {},
                                               .models = request.models,
                                               .resumed_from = request.resumed_from,
                                               .status = std::move(status_rx),
                                               .approval = std::move(approval_tx),
                                               .task = std::move(*launched),
                                           });
        return std::optional<GoalStartRefusal>();
    });
    if (cut_off) {
        launched->abort();
        return std::unexpected(std::move(*cut_off));
    }

    if (request.models && !request.models->empty()) {
        (void)control.tables().meta_set("last_goal_models", request.models->serialize());
    }
    log::info(kTarget, "цель запущена",
              {{"goal_id", run_id}, {"target", target}, {"autonomy", autonomy_text}});

    util::spawn("kivo_daemon", [control,
                                task_start = std::move(task_start)](std::stop_token stop) mutable {
        goal_task(std::move(control), std::move(task_start), std::move(stop));
    }).detach();
    return run_id;
}

http::Response post_goal(const DaemonControl& control, const dto::GoalRequestDto& request) {
    // Nothing resolves an empty target: refused here rather than started and failed.
    if (util::trim(request.target).empty()) {
        return http::error_reply(
            422, "target пуст — укажи задачу, проект (имя, id или URL) или \"current\"");
    }
    auto started = start_goal(control, request, std::nullopt);
    if (!started) return started.error().reply();
    return http::json_reply(202, nlohmann::json{{"goal_id", *started}});
}

}  // namespace kivo_daemon
