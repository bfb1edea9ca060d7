/*
 * Keeps what verification reports about issues on a shared board, where record functions write and
 * lookup functions read back, giving an empty optional when nothing is recorded. Per-issue facts
 * sit in maps where a later write replaces the earlier one, while the key refusal is one text for
 * the whole board under its own mutex. Verdict, failure and refusal texts are filtered before they
 * are stored, so readers get the filtered form.
 */
#include "core/verify/verify_board.h"

#include <fmt/format.h>

#include "core/util/redact.h"

namespace kivo_core::scheduler {

namespace {

template <class V>
void put(IssueMap<V>& map, std::string_view issue, V value) {
    map.update([&](auto& values) { values.insert_or_assign(std::string(issue), std::move(value)); });
}

}  // namespace

void record_verify_rate_limited(VerifyBoard& board, std::string_view issue, bool flag) {
    put(board.pass_published, issue, flag);
}

void record_proof_cache_status(VerifyBoard& board, std::string_view issue, std::string text) {
    put(board.proof_cache_status, issue, std::move(text));
}

void record_verify_verdict_text(VerifyBoard& board, std::string_view issue, std::string_view text) {
    put(board.verdict_text, issue, util::text_or_notice(text, util::kCheckDetailsHiddenNotice));
}

void record_publish_failure(VerifyBoard& board, std::string_view issue,
                            std::optional<std::string_view> text) {
    if (text) {
        put(board.publish_failure, issue,
            util::text_or_notice(*text, util::kCheckDetailsHiddenNotice));
        return;
    }
    // No text clears the entry, so publish_failure reads empty again; an issue without one is left
    // alone.
    board.publish_failure.update([&](auto& values) {
        if (auto it = values.find(issue); it != values.end()) values.erase(it);
    });
}

void record_key_refusal(VerifyBoard& board, std::string_view issue, std::string_view text) {
    util::MutexLock lock(board.refusal_mu);
    // The first refusal stays: a later one, even for another issue, changes nothing.
    if (board.key_refusal) return;
    board.key_refusal = fmt::format(
        "{}: {}", issue, util::text_or_notice(text, util::kCheckDetailsHiddenNotice));
}

std::optional<std::string> key_refusal(const VerifyBoard& board) {
    util::MutexLock lock(board.refusal_mu);
    // The copy is made while the lock is held.
    return board.key_refusal;
}

std::optional<bool> pass_published(const VerifyBoard& board, std::string_view issue) {
    return board.pass_published.find(issue);
}

std::optional<std::string> verify_verdict_text(const VerifyBoard& board, std::string_view issue) {
    return board.verdict_text.find(issue);
}

std::optional<std::string> publish_failure(const VerifyBoard& board, std::string_view issue) {
    return board.publish_failure.find(issue);
}

std::optional<std::string> proof_cache_status(const VerifyBoard& board, std::string_view issue) {
    return board.proof_cache_status.find(issue);
}

// Unset or unparsable settings give 900 seconds; a parsed 120 seconds is returned unchanged.
std::optional<std::chrono::seconds> verify_timeout_from_env(const util::EnvLookup& env) {
    constexpr std::chrono::seconds kDefault{900};
    const auto raw = env("KIVO_VERIFY_TIMEOUT_SEC");
    if (!raw) return kDefault;
    const auto secs = util::parse_duration_setting(*raw, std::chrono::seconds{1});
    if (!secs) return kDefault;
    // Zero gives an empty optional, which callers must tell apart from the default.
    if (secs->count() == 0) return std::nullopt;
    return secs;
}

}  // namespace kivo_core::scheduler
