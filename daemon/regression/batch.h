#pragma once

// Regression batches: the runs the operator starts and approves together, the confirmation
// that records each run's plan digest when the operator confirms the batch, and the check that
// the runs still show exactly the confirmed plans before approval is let through.
//
//   auto members = compute_plan_digest(slot, run_ids);        // under the goal slot lock
//   BatchConfirmation c{.version = 1, .batch_id = id, .models = models, .members = *members};
//   tables.meta_set("regression_batch", json::to_compact(c));  // the stored form
//   auto stored = parse_batch_confirmation(text);              // the reading rules

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/record.h"
#include "core/verify/goal_progress.h"
#include "daemon/goal/slot.h"

namespace kivo_daemon::regression {

// The confirmation format this daemon writes and reads.
inline constexpr std::uint32_t kBatchConfirmationVersion = 1;

// One run of a batch and its plan digest at confirmation time (64 lower-case hex digits).
struct BatchMember {
    std::string run_id{};
    std::string plan_digest{};
    bool operator==(const BatchMember&) const = default;
};
KIVO_RECORD(BatchMember, run_id, plan_digest);

// The registered batch. `models` is null when the registration named none, else the value
// form of its GoalModelsDto (keys sorted, absent slots left out).
struct BatchConfirmation {
    std::uint32_t version = kBatchConfirmationVersion;
    std::string batch_id{};
    nlohmann::json models{};
    std::vector<BatchMember> members{};
    bool operator==(const BatchConfirmation&) const = default;
};
KIVO_RECORD_FIELDS(BatchConfirmation, KIVO_FIELD(version), KIVO_FIELD(batch_id),
                   KIVO_FIELD(models).or_default(), KIVO_FIELD(members));

// Reads a stored confirmation: an object (unknown keys skipped, `models` absent = null) or the
// array of the four fields; each member an object or a [run_id, plan_digest] array. Errors:
// "batch confirmation: {}" with the reader's text, then the version and the batch id checks.
std::expected<BatchConfirmation, std::string> parse_batch_confirmation(std::string_view text);

// One object {bucket, issue, repo, waits_on, wave} per item, in list order.
nlohmann::json plan_items_to_json(std::span<const kivo_core::scheduler::WaveItem> items);

// The text a plan digest is taken over: compact JSON, keys sorted at every level, of
// {done, max_wave, parked, target, waves}, each wave an array of plan items.
std::string plan_digest_json(std::string_view target,
                             const kivo_core::scheduler::PlanSummary& plan);

// SHA-256 of plan_digest_json() as 64 lower-case hex digits.
std::string plan_digest(std::string_view target, const kivo_core::scheduler::PlanSummary& plan);

// One member per run id, in order, each with the plan digest its live run shows now. Holds the
// goal slot lock once for the whole walk and waits on nothing. The first run that is not live
// or not awaiting approval ends it with that run's text; nothing partial is returned.
std::expected<std::vector<BatchMember>, std::string> compute_plan_digest(
    GoalSlot& slot, std::span<const std::string> run_ids);

// None when `current` holds exactly the confirmed runs with the confirmed digests (order aside);
// else "набор изменён — нужно новое подтверждение: " and every difference, joined by "; ".
std::optional<std::string> batch_members_diff(std::span<const BatchMember> confirmed,
                                              std::span<const BatchMember> current);

}  // namespace kivo_daemon::regression
