/*
 * Builds a goal run's settings from member defaults, the request and an injected environment
 * lookup, and checks the request's model slots before a launch. Bad numbers fall back to defaults,
 * while an unknown autonomy word or slot provider comes back as an error text. read_goal_settings
 * calls goal_autonomy but turns its refusal into off, so a caller that must report the refusal
 * asks goal_autonomy itself first.
 */
#include "daemon/goal/settings.h"

#include <fmt/format.h>

#include "core/transport/args.h"
#include "core/util/env.h"
#include "core/util/text.h"
#include "core/verify/verify_board.h"
#include "daemon/final_report/reporter_slot.h"

namespace kivo_daemon {

namespace util = kivo_core::util;
using std::chrono::seconds;

namespace {

// A bare number counts minutes: "15" times the 60 s unit gives 900 s. Text the parser refuses
// gives nullopt just as an unset variable does, so callers keep their default for both; a zero
// comes through as 0 s for them to interpret.
std::optional<seconds> minutes_setting(const kivo_core::orchestrator::EnvLookup& env,
                                       const char* name) {
    const auto raw = env(name);
    if (!raw) return std::nullopt;
    return util::parse_duration_setting(*raw, seconds{60});
}

}  // namespace

std::expected<dto::Autonomy, std::string> goal_autonomy(
    const dto::GoalRequestDto& request, const kivo_core::orchestrator::EnvLookup& env) {
    // Returned before the variable is read, so an unknown word there cannot refuse a request that
    // names its own autonomy.
    if (request.autonomy) return *request.autonomy;
    const auto raw = env("KIVO_GOAL_AUTONOMY");
    if (!raw) return dto::Autonomy::all;
    // A view into `raw`, kept in the user's own case for the refusal text; only the lowered copy
    // is compared.
    const std::string_view given = util::trim(*raw);
    const std::string word = util::to_ascii_lower(given);
    if (word.empty() || word == "all") return dto::Autonomy::all;
    if (word == "off" || word == "0" || word == "false") return dto::Autonomy::off;
    if (word == "safe") return dto::Autonomy::safe;
    return std::unexpected(autonomy_refusal_text(given));
}

std::string autonomy_refusal_text(std::string_view value) {
    return fmt::format(
        "KIVO_GOAL_AUTONOMY=\"{}\" не распознан — допустимо off (также 0 или false), safe или "
        "all, в любом регистре; цель не запущена (autonomy в запросе важнее переменной)",
        value);
}

GoalRunSettings read_goal_settings(const dto::GoalRequestDto& request,
                                   const kivo_core::orchestrator::EnvLookup& env) {
    GoalRunSettings s;
    s.target = request.target;
    // value_or fills in an absent cap only, so an explicit 0 stays 0.
    s.fix_cap = request.fix_cap.value_or(3);
    s.no_progress_cap = request.no_progress_cap.value_or(3);
    // An empty `wait` leaves the 1800 s default, whereas 0 minutes stores nullopt, which lifts the
    // limit.
    if (auto wait = minutes_setting(env, "KIVO_GATE_WAIT_TIMEOUT_MIN")) {
        s.gate_wait = wait->count() == 0 ? std::nullopt : std::optional(*wait);
    }
    if (auto idle = minutes_setting(env, "KIVO_IDLE_TIMEOUT_MIN")) {
        s.idle_timeout = idle->count() == 0 ? kivo_core::scheduler::IdleTimeout::off()
                                            : kivo_core::scheduler::IdleTimeout::of(*idle);
    }
    s.autonomy = goal_autonomy(request, env).value_or(dto::Autonomy::off);
    s.review_enabled = util::switch_on(env, "KIVO_REVIEW_ENABLED");
    if (const auto raw = env("KIVO_REVIEW_MAX_ROUNDS")) {
        // "-1" and "4294967296" do not parse as a 32-bit count and "0" is dropped below, so each
        // leaves 3 rounds.
        const auto rounds = util::parse_plus_decimal<std::uint32_t>(util::trim(*raw));
        if (rounds && *rounds != 0) s.review_max_rounds = *rounds;
    }
    s.coverage_enabled = util::switch_on(env, "KIVO_COVERAGE_ENABLED");
    s.merge_enabled = util::switch_on(env, "KIVO_MERGE_ENABLED");
    s.verify_timeout = kivo_core::scheduler::verify_timeout_from_env(env);
    return s;
}

std::expected<std::optional<std::string>, std::string> check_model_slot_provider(
    const std::optional<dto::ModelSlotDto>& slot, std::string_view name) {
    // Success holding no model, distinct from a refusal.
    if (!slot) return std::nullopt;
    // The comparison is case-sensitive: "Claude" is refused.
    if (!slot->provider.empty() && slot->provider != "claude") {
        return std::unexpected(fmt::format(
            "слот {}: провайдер '{}' не поддерживается (роль ведёт claude)", name, slot->provider));
    }
    auto model = kivo_core::transport::resolve_model_alias(slot->model);
    if (!model) return std::unexpected(fmt::format("слот {}: {}", name, model.error().text()));
    return std::optional(std::move(*model));
}

std::expected<GoalSlotModels, std::string> check_goal_models(const dto::GoalModelsDto& models) {
    GoalSlotModels out;
    auto executor = check_model_slot_provider(models.executor, "executor");
    if (!executor) return std::unexpected(std::move(executor.error()));
    out.executor = std::move(*executor);
    auto judge = check_model_slot_provider(models.judge, "judge");
    if (!judge) return std::unexpected(std::move(judge.error()));
    out.judge = std::move(*judge);
    if (models.review) {
        if (!models.review->provider.empty() && models.review->provider != "codex") {
            return std::unexpected(
                fmt::format("слот review: провайдер '{}' не поддерживается (ревью ведёт codex)",
                            models.review->provider));
        }
        // Copied verbatim without alias resolution, blanks included.
        out.review = models.review->model;
    }
    // Checked for its refusal alone; the resolved reporter is not part of the result.
    if (auto reporter = final_report::resolve_reporter_slot(models); !reporter) {
        return std::unexpected(std::move(reporter.error()));
    }
    return out;
}

}  // namespace kivo_daemon
