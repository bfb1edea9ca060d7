#include "core/orchestrator/stream_budget.h"

#include <fmt/format.h>

#include <utility>

#include "core/util/env.h"
#include "core/util/json_value.h"
#include "core/util/json_write.h"
#include "core/util/text.h"

namespace kivo_core::orchestrator {

namespace {

// What the daemon reads back of the agent's output to follow a session: a turn's answer, and
// the start of a process, which names the conversation the rows after it belong to (a
// hand-off's new one, a respawn's same one).
bool kept_past_budget(std::string_view kind) { return kind == "result" || kind == "init"; }

// `text` as a row of at most about kCutRowKeepBytes: whole when it fits, else its head, with
// the conversation the row names.
std::string cut_row(const nlohmann::json& event, std::string_view kind, std::string text) {
    if (text.size() <= kCutRowKeepBytes) return text;
    // Whole characters only: a character cut in two would make the row unreadable.
    std::string_view head(text.data(), kCutRowKeepBytes);
    head = head.substr(0, util::valid_utf8_prefix(head));
    nlohmann::json cut{
        {"kind", std::string(kind)},
        {"truncated", {{"cut_bytes", text.size() - head.size()}, {"head", std::string(head)}}},
    };
    if (const std::string* id = util::json::string_member(event, "session_id")) {
        cut["session_id"] = *id;
    }
    return util::json::dump_compact(cut);
}

}  // namespace

std::optional<uint64_t> parse_stream_budget(const std::optional<std::string>& raw) {
    if (!raw) return kDefaultStreamBudgetBytes;
    const auto mib = util::parse_plus_decimal<uint64_t>(util::trim(*raw));
    if (!mib) return kDefaultStreamBudgetBytes;
    if (*mib == 0) return std::nullopt;
    constexpr uint64_t kMaxMib = UINT64_MAX >> 20;  // saturate rather than wrap
    return *mib > kMaxMib ? UINT64_MAX : *mib << 20;
}

std::optional<std::string> budgeted_row(const nlohmann::json& event, std::string text,
                                        StreamBudgetUse& use, std::optional<uint64_t> budget) {
    const bool within = !budget || (use.stored_bytes <= *budget &&
                                     text.size() <= *budget - use.stored_bytes);
    if (within) {
        use.stored_bytes += text.size();
        return text;
    }
    use.exceeded = true;
    const std::string* kind = util::json::string_member(event, "kind");
    if (kind && kept_past_budget(*kind)) {
        std::string row = cut_row(event, *kind, text);
        const uint64_t limit = *budget > UINT64_MAX - kOverBudgetBytes ? UINT64_MAX
                                                                       : *budget + kOverBudgetBytes;
        if (use.stored_bytes <= limit && row.size() <= limit - use.stored_bytes) {
            use.stored_bytes += row.size();
            return row;
        }
    }
    ++use.dropped_rows;
    use.dropped_bytes += text.size();
    return std::nullopt;
}

std::optional<nlohmann::json> budget_marker(StreamBudgetUse& use) {
    if (use.dropped_rows == use.marked_rows) return std::nullopt;
    use.marked_rows = use.dropped_rows;
    return nlohmann::json{{"dropped_bytes", use.dropped_bytes},
                          {"dropped_rows", use.dropped_rows},
                          {"kind", "budget-dropped"}};
}

std::string stream_budget_note(uint64_t budget, uint64_t dropped) {
    return fmt::format("{}{} МиБ — не сохранено строк: {}", kStreamBudgetNotePrefix, budget >> 20,
                       dropped);
}

}  // namespace kivo_core::orchestrator
