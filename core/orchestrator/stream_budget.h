#pragma once

// How much one session may leave in the stream store. An agent that prints without end (a
// runaway loop, a tool that dumps a huge file again and again) must not fill the disk or hold
// the one database connection for seconds at a time: past its budget a session's rows keep
// only their head and say how much was cut.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kivo_core::orchestrator {

// Stored bytes a session may use before its rows are cut: 64 MiB, far above any normal session.
inline constexpr uint64_t kDefaultStreamBudgetBytes = uint64_t{64} << 20;
// Past the budget a row keeps at most this many bytes of its text; smaller rows stay whole.
inline constexpr std::size_t kCutRowKeepBytes = 4096;

// The budget from the raw KIVO_SESSION_EVENT_BUDGET_MIB value (mebibytes): unset or invalid →
// 64 MiB, 0 → no budget.
std::optional<uint64_t> parse_stream_budget(const std::optional<std::string>& raw);

// What a session has stored so far and whether it went past its budget.
struct StreamBudgetUse {
    uint64_t stored_bytes = 0;
    bool exceeded = false;
};

// The row to store for `event`, whose compact text is `text`, given what the session stored so
// far; adds the row's size to `use`. Within the budget (or without one) the text itself; past
// it, a text longer than kCutRowKeepBytes becomes {"kind": the event's kind, "truncated":
// {"cut_bytes": bytes left out, "head": the first bytes of the text, cut on a character}} and
// `use.exceeded` is set.
std::string budgeted_row(const nlohmann::json& event, std::string text, StreamBudgetUse& use,
                         std::optional<uint64_t> budget);

// The operator's note on a session whose rows are being cut.
std::string stream_budget_note(uint64_t budget);

}  // namespace kivo_core::orchestrator
