#pragma once

// How much of its own output one agent may leave in the stream store. An agent that prints
// without end (a runaway loop, a tool that dumps a huge file again and again) must not fill the
// disk or hold the one database connection for seconds at a time: past its budget a session's
// lines are no longer stored, only counted, and what the daemon reads back to follow a session
// (its answers, the start of each process) goes in cut to its head within a small reserve. What the daemon writes about a
// session (the operator's turns, how a process ended, requests, summaries, stages) is no output
// of the agent's and never counts here.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kivo_core::orchestrator {

// Stored bytes a session may use before its rows are dropped: 64 MiB, far above any normal
// session.
inline constexpr uint64_t kDefaultStreamBudgetBytes = uint64_t{64} << 20;
// Past the budget a row that still goes in keeps at most this many bytes of its text.
inline constexpr std::size_t kCutRowKeepBytes = 4096;
// How far past its budget a session's stored output may go.
inline constexpr uint64_t kOverBudgetBytes = uint64_t{1} << 20;

// The budget from the raw KIVO_SESSION_EVENT_BUDGET_MIB value (mebibytes): unset or invalid →
// 64 MiB, 0 → no budget.
std::optional<uint64_t> parse_stream_budget(const std::optional<std::string>& raw);

// What a session has stored so far, whether it went past its budget, and what was dropped.
struct StreamBudgetUse {
    uint64_t stored_bytes = 0;
    bool exceeded = false;
    uint64_t dropped_rows = 0;
    uint64_t dropped_bytes = 0;
    uint64_t marked_rows = 0;  // dropped_rows as the last stored marker said it
};

// The row to store for the agent's output `event`, whose compact text is `text`, given what the
// session stored so far; none when the row is dropped. Counts it in `use`. Within the budget (or
// without one) the text itself. Past it (`use.exceeded` is set) a "result" or "init" row goes
// in as long as the session stays within kOverBudgetBytes past its budget: whole up to
// kCutRowKeepBytes, else as {"kind": the kind, "session_id": the row's when it names one,
// "truncated": {"cut_bytes": bytes left out, "head": the first bytes of the text, cut on a
// character}}; every other row is dropped and counted.
std::optional<std::string> budgeted_row(const nlohmann::json& event, std::string text,
                                        StreamBudgetUse& use, std::optional<uint64_t> budget);

// The stored marker of what the session dropped so far, when it dropped more since the last
// marker: {"dropped_bytes":B,"dropped_rows":N,"kind":"budget-dropped"}; marks it in `use`.
std::optional<nlohmann::json> budget_marker(StreamBudgetUse& use);

// The first words of the operator's note on a session whose rows are being dropped.
inline constexpr std::string_view kStreamBudgetNotePrefix = "вывод сессии превысил ";

// The operator's note on a session past a budget of `budget` bytes with `dropped` rows not
// stored.
std::string stream_budget_note(uint64_t budget, uint64_t dropped);

}  // namespace kivo_core::orchestrator
