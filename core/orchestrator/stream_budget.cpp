#include "core/orchestrator/stream_budget.h"

#include <fmt/format.h>

#include <utility>

#include "core/util/env.h"
#include "core/util/json_value.h"
#include "core/util/json_write.h"
#include "core/util/text.h"

namespace kivo_core::orchestrator {

std::optional<uint64_t> parse_stream_budget(const std::optional<std::string>& raw) {
    if (!raw) return kDefaultStreamBudgetBytes;
    const auto mib = util::parse_plus_decimal<uint64_t>(util::trim(*raw));
    if (!mib) return kDefaultStreamBudgetBytes;
    if (*mib == 0) return std::nullopt;
    constexpr uint64_t kMaxMib = UINT64_MAX >> 20;  // saturate rather than wrap
    return *mib > kMaxMib ? UINT64_MAX : *mib << 20;
}

std::string budgeted_row(const nlohmann::json& event, std::string text, StreamBudgetUse& use,
                         std::optional<uint64_t> budget) {
    const bool within = !budget || (use.stored_bytes <= *budget &&
                                     text.size() <= *budget - use.stored_bytes);
    if (within || text.size() <= kCutRowKeepBytes) {
        use.stored_bytes += text.size();
        return text;
    }
    use.exceeded = true;
    // Whole characters only: a character cut in two would make the row unreadable.
    std::string_view head(text.data(), kCutRowKeepBytes);
    head = head.substr(0, util::valid_utf8_prefix(head));
    const std::string* kind = util::json::string_member(event, "kind");
    nlohmann::json cut{
        {"kind", kind ? *kind : std::string("raw")},
        {"truncated", {{"cut_bytes", text.size() - head.size()}, {"head", std::string(head)}}},
    };
    std::string row = util::json::dump_compact(cut);
    use.stored_bytes += row.size();
    return row;
}

std::string stream_budget_note(uint64_t budget) {
    return fmt::format("вывод сессии превысил {} МиБ — строки журнала сохраняются урезанными",
                       budget >> 20);
}

}  // namespace kivo_core::orchestrator
