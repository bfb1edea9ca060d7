#include "core/linear/error.h"

#include "core/util/debug_text.h"
#include "core/util/redact.h"

#include <fmt/ranges.h>

namespace kivo_core::linear {
namespace {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};

std::string quoted_list(const std::vector<std::string>& names) {
    std::vector<std::string> items;
    items.reserve(names.size());
    for (const auto& n : names) items.push_back(util::debug_quote(n));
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

LinearError LinearError::masked(std::string_view secret) const {
    const auto mask = [secret](std::string& text) { text = util::mask_secret(text, secret); };
    LinearError out = *this;
    std::visit(Overload{
                   [&](NotFound& e) { mask(e.what); },
                   [&](Ambiguous& e) {
                       mask(e.target);
                       for (std::string& match : e.matches) mask(match);
                   },
                   [&](Other& e) { mask(e.message); },
                   [&](Transport& e) { mask(e.error.detail); },
                   [&](UnsafeBaseUrl& e) { mask(e.base_url); },
                   [](auto&) {},
               },
               out.value_);
    return out;
}

scheduler::IssueSourceError LinearError::to_issue_source_error() const {
    if (const auto* r = get_if<RateLimited>()) {
        return {scheduler::IssueSourceError::RateLimited{r->retry_after}};
    }
    return {scheduler::IssueSourceError::Message{to_string(), is_retryable()}};
}

}  // namespace kivo_core::linear
