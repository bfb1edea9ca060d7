#pragma once

// The settings of one goal run: what the request asks for and the goal variables of the
// environment, read again at every launch so that a changed variable takes effect at the
// next goal without a restart; and the checks of the request's model slots.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/orchestrator/cap_env.h"
#include "core/scheduler/runner_context.h"
#include "core/util/env.h"
#include "daemon/dto/goal_request.h"

namespace kivo_daemon {

struct GoalRunSettings {
    std::string target{};
    std::uint32_t fix_cap = 3;
    std::uint32_t no_progress_cap = 3;
    std::optional<std::chrono::seconds> gate_wait{std::chrono::seconds{1800}};  // none: no limit
    std::chrono::seconds fixed_interval{120};
    kivo_core::scheduler::IdleTimeout idle_timeout{};
    dto::Autonomy autonomy = dto::Autonomy::all;
    bool review_enabled = true;
    std::uint32_t review_max_rounds = 3;
    // Handed to the run beside the settings above.
    bool coverage_enabled = true;
    bool fingerprint_guard = true;  // always on
    bool merge_enabled = true;
    std::optional<std::chrono::seconds> verify_timeout{
        std::chrono::seconds{900}};  // none: no limit

    bool operator==(const GoalRunSettings&) const = default;
};

// The autonomy a goal runs with: the request's when it names one, else KIVO_GOAL_AUTONOMY's
// word, trimmed and in any ASCII case, as the stage switches are read: "off", "0" or "false" is
// off, "safe" safe, "all" all; unset or blank is all. Any other word is refused with
// autonomy_refusal_text: a misspelt "off" must never run a goal with every permission granted.
std::expected<dto::Autonomy, std::string> goal_autonomy(
    const dto::GoalRequestDto& request,
    const kivo_core::orchestrator::EnvLookup& env = kivo_core::util::env_text);

// Why a goal with KIVO_GOAL_AUTONOMY=`value` does not start, naming the accepted words.
std::string autonomy_refusal_text(std::string_view value);

// The run's settings from `request` and the environment: KIVO_GATE_WAIT_TIMEOUT_MIN,
// KIVO_IDLE_TIMEOUT_MIN, KIVO_GOAL_AUTONOMY, KIVO_REVIEW_ENABLED, KIVO_REVIEW_MAX_ROUNDS,
// KIVO_COVERAGE_ENABLED, KIVO_MERGE_ENABLED and KIVO_VERIFY_TIMEOUT_SEC. Invalid values keep
// their defaults; the request's caps and autonomy win over the defaults and the variable. The
// goal start refuses an autonomy word goal_autonomy does not know before it launches anything
// and hands the launcher a request that names the autonomy; read here alone, such a word gives
// off, never all.
GoalRunSettings read_goal_settings(
    const dto::GoalRequestDto& request,
    const kivo_core::orchestrator::EnvLookup& env = kivo_core::util::env_text);

// The agent models the request's slots choose.
struct GoalSlotModels {
    std::optional<std::string> executor{};  // resolved wire id
    std::optional<std::string> judge{};     // resolved wire id
    std::optional<std::string> review{};    // as given

    bool operator==(const GoalSlotModels&) const = default;
};

// A slot of a role that claude plays (`name` is "executor" or "judge"): no slot → no model;
// provider "" or "claude" → the slot's model resolved to its wire id ("слот {}: {}" when the
// model table refuses it); another provider → "слот {}: провайдер '{}' не поддерживается
// (роль ведёт claude)".
std::expected<std::optional<std::string>, std::string> check_model_slot_provider(
    const std::optional<dto::ModelSlotDto>& slot, std::string_view name);

// Checks executor, judge, review and reporter in this order; the first refusal's text.
std::expected<GoalSlotModels, std::string> check_goal_models(const dto::GoalModelsDto& models);

}  // namespace kivo_daemon
