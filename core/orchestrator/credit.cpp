/*
 * Maintains a running token sum beside a time-ordered queue of counts, so usage is read without
 * adding the queue up again. Recording, marking a limit and reading the status each prune, which
 * keeps the sum in step with the time passed in. A pause is a flag plus an end time: status stops
 * showing it once that time comes, while expire clears the flag.
 */
#include "core/orchestrator/credit.h"

#include <algorithm>

#include "core/util/env.h"
#include "core/util/regex.h"
#include "core/util/text.h"

namespace kivo_core::orchestrator {

void TokenWindow::prune(int64_t now_ms) {
    const int64_t oldest_kept = now_ms - kCreditWindowMs;
    while (!entries.empty() && entries.front().first < oldest_kept) {
        const uint64_t tokens = entries.front().second;
        // A saturated sum can be smaller than its entries' total. With UINT64_MAX - 10 and then 20
        // recorded, dropping the first leaves 10, so dropping the 20 must clamp to 0 instead of
        // wrapping.
        sum = tokens > sum ? 0 : sum - tokens;
        entries.pop_front();
    }
}

void TokenWindow::record(int64_t now_ms, uint64_t tokens) {
    if (tokens != 0) {
        entries.emplace_back(now_ms, tokens);
        // Saturating: a count this large is already past any budget.
        sum = tokens > UINT64_MAX - sum ? UINT64_MAX : sum + tokens;
    }
    prune(now_ms);
}

void TokenWindow::mark_limited(int64_t now_ms, std::optional<std::string> hint) {
    prune(now_ms);
    if (sum != 0 && (!limit_peak || *limit_peak < sum)) limit_peak = sum;
    limited = true;
    limited_until = now_ms + cooldown_ms;
    if (hint) reset_hint = std::move(hint);
}

CreditStatus TokenWindow::status(int64_t now_ms) {
    prune(now_ms);
    const bool in_force = paused(now_ms);
    CreditStatus s;
    s.used = sum;
    // A peak replaces the budget even when lower: 700000 wins over a budget of 1000000. Taking the
    // sum when it is larger keeps used from exceeding total.
    s.total = std::max(limit_peak.value_or(budget), sum);
    if (s.total == 0) s.total = 1;
    s.limited = in_force;
    if (in_force) {
        s.limited_until = limited_until;
        s.reset_hint = reset_hint;
    }
    return s;
}

bool TokenWindow::expire(int64_t now_ms) {
    if (!limited || now_ms < limited_until) return false;
    limited = false;
    reset_hint.reset();
    return true;
}

std::optional<std::string> reset_hint(std::string_view text) {
    static const util::LazyRegex reset_hint_re{
        "reset-hint regex", R"((?i)reset[s]?\s+(?:at\s+)?(\d{1,2}(?::\d{2})?\s*(?:am|pm)?))"};
    auto found = reset_hint_re->captures(text);
    // A match that runs out of budget on a short agent message counts as no hint.
    if (!found || !*found) return std::nullopt;
    auto group = (*found)->group(1);
    if (!group) return std::nullopt;
    // "reset 7 today" captures "7 " with its blank, because blanks before am/pm match even when
    // neither follows.
    return std::string(util::trim(group->text));
}

uint64_t credit_budget(const std::optional<std::string>& raw) {
    if (!raw) return kDefaultCreditBudget;
    const auto parsed = util::parse_plus_decimal<uint64_t>(*raw);
    if (!parsed) return kDefaultCreditBudget;
    return *parsed == 0 ? 1 : *parsed;
}

}  // namespace kivo_core::orchestrator
