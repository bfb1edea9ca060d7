/*
 * Turns the plans of live runs into digests and tells whether a fresh set of digests still matches
 * a confirmed one. A plan goes through plan_items_to_json and plan_digest_json into the hash in
 * plan_digest; compute_plan_digest pairs that hash with its run id, and batch_members_diff
 * compares two such lists. The only shared state is the goal slot, read under its lock; the other
 * functions work from their arguments alone. Bad input and unready runs come back as error text,
 * while a plan that can't be written as JSON ends in fatal().
 */
#include "daemon/regression/batch.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

#include "core/util/debug_text.h"
#include "core/util/digest.h"
#include "core/util/fatal.h"
#include "core/util/json_record.h"
#include "daemon/regression/batch_id.h"

namespace kivo_daemon::regression {
namespace {

namespace json = kivo_core::util::json;
namespace sched = kivo_core::scheduler;

}  // namespace

std::expected<BatchConfirmation, std::string> parse_batch_confirmation(std::string_view text) {
    auto parsed = json::from_text<BatchConfirmation>(text);
    if (!parsed)
        return std::unexpected(fmt::format("batch confirmation: {}", parsed.error().text()));
    // The version is judged before the batch id, so a text with version 2 and batch_id "B", wrong
    // on both counts, reports the version alone.
    if (parsed->version != kBatchConfirmationVersion) {
        return std::unexpected(
            fmt::format("batch confirmation version {} не поддерживается (ожидалась {})",
                        parsed->version, kBatchConfirmationVersion));
    }
    if (!is_valid_batch_id(parsed->batch_id)) {
        return std::unexpected(fmt::format("batch_id {} — только [a-z0-9-]",
                                           kivo_core::util::debug_quote(parsed->batch_id)));
    }
    return std::move(*parsed);
}

nlohmann::json plan_items_to_json(std::span<const sched::WaveItem> items) {
    // An explicit array, so that an empty list dumps as []; a default json value would dump as
    // null and change the digest text.
    nlohmann::json out = nlohmann::json::array();
    for (const sched::WaveItem& item : items) {
        // The bucket goes in as text, so the digest doesn't depend on the enum's numbering. The
        // json object sorts its keys, so the order written here has no effect.
        out.push_back({{"bucket", sched::plan_bucket_text(item.bucket)},
                       {"issue", item.issue},
                       {"repo", item.repo},
                       {"waits_on", item.waits_on},
                       {"wave", item.wave}});
    }
    return out;
}

std::string plan_digest_json(std::string_view target, const sched::PlanSummary& plan) {
    // Built here rather than from the status record's plan: the digest text is a stored
    // contract between confirmation and approval and must not follow that record's changes.
    nlohmann::json waves = nlohmann::json::array();
    // An empty wave stays in as [], so the waves after it keep their positions.
    for (const auto& wave : plan.waves) waves.push_back(plan_items_to_json(wave));
    nlohmann::json value = {{"done", plan.done},
                            {"max_wave", plan.max_wave},
                            {"parked", plan_items_to_json(plan.parked)},
                            {"target", target},
                            {"waves", std::move(waves)}};
    try {
        return json::dump_compact(value);
    } catch (const nlohmann::json::exception&) {
        // The writer replaces bad UTF-8 instead of failing, so nothing here can throw.
        kivo_core::util::fatal("JSON-строка");
    }
}

std::string plan_digest(std::string_view target, const sched::PlanSummary& plan) {
    return kivo_core::util::sha256_hex(plan_digest_json(target, plan));
}

std::expected<std::vector<BatchMember>, std::string> compute_plan_digest(
    GoalSlot& slot, std::span<const std::string> run_ids) {
    return slot.with_lock(
        [&](GoalSlotState& state) -> std::expected<std::vector<BatchMember>, std::string> {
            std::vector<BatchMember> members;
            members.reserve(run_ids.size());
            // The first failing run returns from the lambda and drops the members gathered so far.
            // A run id listed twice gives two entries; an empty list gives an empty result, not an
            // error.
            for (const std::string& run_id : run_ids) {
                auto it = state.handles.find(run_id);
                if (it == state.handles.end()) {
                    return std::unexpected(
                        fmt::format("{}: прогон не найден — план не показан", run_id));
                }
                // The latest published value, taken under the watch's own short lock.
                const sched::GoalProgress progress = it->second.status.get();
                // Stage and plan belong to the one value copied above, so a publish during this
                // step can't pair an old stage with a new plan.
                if (progress.stage != sched::Stage::AwaitingApproval) {
                    return std::unexpected(
                        fmt::format("{}: план ещё не показан (не awaiting_approval)", run_id));
                }
                members.push_back({.run_id = run_id,
                                   .plan_digest = plan_digest(it->second.target, progress.plan)});
            }
            return members;
        });
}

std::optional<std::string> batch_members_diff(std::span<const BatchMember> confirmed,
                                              std::span<const BatchMember> current) {
    // The iterator stays valid after the span parameter is gone, because a span only views the
    // caller's storage. That is why callers may compare it with their own end().
    auto find = [](std::span<const BatchMember> in, const std::string& run_id) {
        return std::ranges::find(in, run_id, &BatchMember::run_id);
    };
    std::vector<std::string> texts;
    for (const BatchMember& m : confirmed) {
        auto now = find(current, m.run_id);
        if (now == current.end()) {
            texts.push_back(fmt::format("{}: прогон исчез", m.run_id));
        } else if (now->plan_digest != m.plan_digest) {
            texts.push_back(fmt::format("{}: план изменился", m.run_id));
        }
    }
    // The second pass finds additions, which the first can't see: with a, b confirmed and b, d
    // current, the first reports a and this one d.
    for (const BatchMember& m : current) {
        if (find(confirmed, m.run_id) == confirmed.end()) {
            texts.push_back(fmt::format("{}: не входит в подтверждённый набор", m.run_id));
        }
    }
    if (texts.empty()) return std::nullopt;
    return fmt::format("набор изменён — нужно новое подтверждение: {}", fmt::join(texts, "; "));
}

}  // namespace kivo_daemon::regression
