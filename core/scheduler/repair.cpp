/*
 * Makes the key and title that tie a repair to its source, and reads the link back.
 * restore_repair_links passes the text of stored rows through parse_repair_receipt to refill the
 * source-to-repair map, which sources_of turns round. Text that does not fit gives "local" or
 * nullopt, not an error.
 */
#include "core/scheduler/repair.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/scheduler/runner_texts.h"
#include "core/util/text.h"

namespace kivo_core::scheduler {

namespace {

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// Letters, one "-", digits, each side non-empty.
bool is_issue_identifier(std::string_view text) {
    // Splits at the first dash, so in "ABC-1-2" the number is "1-2" and the digit check turns it
    // down.
    const std::size_t dash = text.find('-');
    if (dash == std::string_view::npos) return false;
    const std::string_view team = text.substr(0, dash);
    const std::string_view number = text.substr(dash + 1);
    return !team.empty() && !number.empty() && std::ranges::all_of(team, is_ascii_letter) &&
           std::ranges::all_of(number, is_ascii_digit);
}

}  // namespace

std::string release_anchor(const std::optional<std::string>& merged_commit) {
    constexpr std::size_t kShort = 12;
    // Whatever else a row holds must not reach the marker: "-->" would end its comment.
    const auto hex = [](char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f'); };
    // The whole id is checked, not just the twelve characters kept, and capitals fail too.
    if (!merged_commit || merged_commit->size() < kShort ||
        !std::ranges::all_of(*merged_commit, hex)) {
        return "local";
    }
    return merged_commit->substr(0, kShort);
}

std::string repair_key(std::string_view anchor, std::string_view source) {
    return fmt::format("kivo-repair:{}:{}", anchor, source);
}

std::string repair_title_prefix(std::string_view source) {
    return fmt::format("Repair {}:", source);
}

// The colon closes the prefix, so a title for ABC-12 does not pass for ABC-1.
bool is_repair_title_for(std::string_view title, std::string_view source) {
    return title.starts_with(repair_title_prefix(source));
}

std::optional<std::string> parse_repair_receipt(std::string_view text) {
    // Prose around the object is dropped; two objects in a row make one span that does not parse.
    const std::size_t open = text.find('{');
    const std::size_t close = text.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return std::nullopt;
    }
    const auto value = nlohmann::json::parse(text.substr(open, close - open + 1), nullptr,
                                             /*allow_exceptions=*/false);
    // Bad JSON comes back as a discarded value, which is no object either.
    if (!value.is_object()) return std::nullopt;
    const auto found = value.find("repair_issue");
    if (found == value.end() || !found->is_string()) return std::nullopt;
    const std::string_view id = util::trim(found->get_ref<const std::string&>());
    if (!is_issue_identifier(id)) return std::nullopt;
    // The view points into the parsed value, so it is copied before that goes.
    return std::string(id);
}

void restore_repair_links(const std::vector<store::ActionRow>& rows,
                          std::map<std::string, std::string>& repair_of) {
    for (const store::ActionRow& row : rows) {
        if (row.decision != texts::kRepairCreated) continue;
        // A later row for the same issue wins; an unreadable one leaves the entry alone.
        if (auto repair = parse_repair_receipt(row.why)) repair_of[row.issue] = std::move(*repair);
    }
}

std::map<std::string, std::string> sources_of(const std::map<std::string, std::string>& repair_of) {
    std::map<std::string, std::string> reverse;
    // If two sources share a repair, the last in key order stays.
    for (const auto& [source, repair] : repair_of) reverse[repair] = source;
    return reverse;
}

}  // namespace kivo_core::scheduler
