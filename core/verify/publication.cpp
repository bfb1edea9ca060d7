#include "core/verify/publication.h"

#include <fmt/format.h>

#include <string>
#include <type_traits>
#include <variant>

#include "core/linear/state.h"
#include "core/verify/verify_action.h"

namespace kivo_core::verify {

namespace {

constexpr std::string_view kPassText = "Детерминированная проверка пройдена";
constexpr std::string_view kFailText = "Детерминированная проверка не прошла";
constexpr std::string_view kErrorText = "Проверку не удалось выполнить";

}  // namespace

std::string verify_verdict_reason(const scheduler::VerifyBoard& board, std::string_view issue,
                                  VerifyVerdict verdict) {
    switch (verdict) {
        case VerifyVerdict::Pass:
            return std::string(kPassText);
        case VerifyVerdict::Fail:
            return scheduler::verify_verdict_text(board, issue).value_or(std::string(kFailText));
        case VerifyVerdict::Error:
            break;
    }
    return std::string(kErrorText);
}

VerifyVerdict publish_verify_verdict(scheduler::VerifyBoard& board, std::string_view issue,
                                     std::string_view repo, VerifyVerdict verdict,
                                     std::stop_token stop) {
    // Each attempt tells afresh whether the rate limit held its verdict back, and why it
    // failed: a flag or a cause left from an earlier attempt would park an issue whose gate has
    // since broken, or blame the tracker for it.
    scheduler::record_verify_rate_limited(board, issue, false);
    scheduler::record_publish_failure(board, issue, std::nullopt);
    if (verdict == VerifyVerdict::Error) return VerifyVerdict::Error;
    const bool pass = verdict == VerifyVerdict::Pass;
    const std::string text = verify_verdict_reason(board, issue, verdict);
    const std::string_view target = pass ? linear::kReleaseState : linear::kWorkState;

    const auto outcome = linear::set_state(board.linear, issue, target, stop);
    // A move the stop came too late to keep from the tracker is the issue's state now: it is
    // told as any other, so that nobody moves the issue again.
    const bool moved = std::holds_alternative<linear::SetStateOutcome::Updated>(outcome.value) ||
                       std::holds_alternative<linear::SetStateOutcome::Skipped>(outcome.value);
    if (stop.stop_requested() && !moved) return VerifyVerdict::Error;

    const auto action = [&](std::string_view kind, std::string why) {
        record_verify_action(board, repo, issue, kind, std::move(why));
    };
    // What the scheduler tells the operator when it gives the issue up: the tracker's own
    // words, not only that the publication did not happen.
    const auto not_moved = [&](std::string_view cause) {
        scheduler::record_publish_failure(
            board, issue, fmt::format("статус в Linear не сменён на \"{}\": {}", target, cause));
    };
    const auto failed = [&](bool rate_limited, std::string_view kind, std::string why) {
        scheduler::record_verify_rate_limited(board, issue, rate_limited);
        action(kind, std::move(why));
        return VerifyVerdict::Error;
    };
    return std::visit(
        [&](const auto& o) -> VerifyVerdict {
            using T = std::decay_t<decltype(o)>;
            using Outcome = linear::SetStateOutcome;
            const std::string_view kind = pass ? "verify-pass" : "verify-fail";
            if constexpr (std::is_same_v<T, Outcome::Updated>) {
                action(kind, text);
                return verdict;
            } else if constexpr (std::is_same_v<T, Outcome::Skipped>) {
                action(kind, fmt::format("уже {} — без понижения; {}", o.current, text));
                return verdict;
            } else if constexpr (std::is_same_v<T, Outcome::ReadFailed>) {
                if (o.key_refused) scheduler::record_key_refusal(board, issue, o.text);
                scheduler::record_publish_failure(
                    board, issue, fmt::format("статус задачи в Linear не прочитан: {}", o.text));
                return failed(
                    false, "verify-error",
                    pass
                        ? fmt::format("PASS, но чтение статуса упало (no-downgrade guard): {}",
                                      o.text)
                        : fmt::format("FAIL ({}), но чтение статуса упало (no-downgrade guard): {}",
                                      text, o.text));
            } else if constexpr (std::is_same_v<T, Outcome::WriteFailed>) {
                if (o.key_refused) scheduler::record_key_refusal(board, issue, o.text);
                not_moved(o.text);
                return failed(
                    false, "verify-error",
                    pass ? fmt::format("PASS, но set_state(Ready to Release) упал: {}", o.text)
                         : fmt::format("FAIL ({}), но set_state(In Progress) упал: {}", text,
                                       o.text));
            } else if (pass) {
                not_moved(o.text);
                return failed(true, "verify-linear-rate-limit",
                              fmt::format("PASS доказан, но статус не опубликован: {}; гейт "
                                          "исправен, ждём окно",
                                          o.text));
            } else {
                // A failing check stays a FAIL while the tracker holds its state change back:
                // its work needs a fix wave, not a wait for the rate window.
                action("verify-linear-rate-limit",
                       fmt::format("FAIL ({}), но статус не опубликован: {}; гейт исправен, "
                                   "ждём окно",
                                   text, o.text));
                return verdict;
            }
        },
        outcome.value);
}

}  // namespace kivo_core::verify
