#include "core/linear/error.h"

#include <fmt/ranges.h>

namespace kivo_core::linear {
namespace {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};

// A name as a quoted literal: quotation marks, backslashes and control characters escaped.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
            // C1 control characters (U+0080..U+009F) are control characters too.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::vector<std::string> items;
    items.reserve(names.size());
    for (const auto& n : names) items.push_back(quoted(n));
    return fmt::format("[{}]", fmt::join(items, ", "));
}

}  // namespace

std::string LinearError::to_string() const {
    return std::visit(
        Overload{
            [](const NoApiKey&) -> std::string {
                return "linear: no API key (set KIVO_LINEAR_API_KEY)";
            },
            [](const Unauthorized&) -> std::string { return "linear: unauthorized"; },
            [](const RateLimited&) -> std::string { return "linear: rate limited"; },
            [](const NotFound& e) { return fmt::format("linear: not found: {}", e.what); },
            [](const Ambiguous& e) {
                return fmt::format("linear: ambiguous target {} matches {} — уточните точное имя или URL",
                                   e.target, quoted_list(e.matches));
            },
            [](const Server& e) { return fmt::format("linear: server error (status {})", e.status); },
            [](const Other& e) { return fmt::format("linear: {}", e.message); },
            [](const Transport& e) { return fmt::format("linear: transport: {}", e.error); },
            [](const UnsafeBaseUrl& e) {
                return fmt::format(
                    "linear: unsafe base URL {} — only the official Linear endpoint (https) or "
                    "loopback is allowed",
                    e.base_url);
            },
        },
        value_);
}

bool LinearError::is_retryable() const {
    if (is<RateLimited>() || is<Server>()) return true;
    const auto* t = get_if<Transport>();
    if (t == nullptr) return false;
    if (t->error.timeout) return true;
    return t->error.stage == HttpError::Stage::Connect || t->error.stage == HttpError::Stage::Send;
}

scheduler::IssueSourceError LinearError::to_issue_source_error() const {
    if (const auto* r = get_if<RateLimited>()) {
        return {scheduler::IssueSourceError::RateLimited{r->retry_after}};
    }
    return {scheduler::IssueSourceError::Message{to_string()}};
}

}  // namespace kivo_core::linear
