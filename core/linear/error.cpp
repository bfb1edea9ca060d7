#include "core/linear/error.h"

#include "core/util/debug_text.h"
#include "core/util/redact.h"

#include <fmt/ranges.h>

#include <cstddef>
#include <iterator>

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

// The cap is told in whole MiB.
static_assert(kMaxAnswerBytes % (std::size_t{1} << 20) == 0);

constexpr bool rules_in_kind_order() {
    for (std::size_t i = 0; i < std::size(kRetryRules); ++i) {
        if (static_cast<std::size_t>(kRetryRules[i].kind) != i) return false;
    }
    return std::size(kRetryRules) ==
           static_cast<std::size_t>(LinearError::Kind::TransportCancelled) + 1;
}
static_assert(rules_in_kind_order(), "kRetryRules has one row per kind, in the kinds' order");

LinearError::Kind transport_kind(const HttpError& error) {
    using Kind = LinearError::Kind;
    if (error.timeout) return Kind::TransportTimedOut;
    switch (error.stage) {
        case HttpError::Stage::Build: return Kind::TransportBuild;
        case HttpError::Stage::Connect: return Kind::TransportConnect;
        case HttpError::Stage::Send: return Kind::TransportSend;
        case HttpError::Stage::Body: return Kind::TransportBody;
        case HttpError::Stage::Decode: return Kind::TransportDecode;
        case HttpError::Stage::Cancelled: return Kind::TransportCancelled;
        case HttpError::Stage::TooLarge: return Kind::TooLarge;
    }
    return Kind::TransportBuild;
}

}  // namespace

LinearError::Kind LinearError::kind() const {
    return std::visit(Overload{
                          [](const NoApiKey&) { return Kind::NoApiKey; },
                          [](const Unauthorized&) { return Kind::Unauthorized; },
                          [](const RateLimited&) { return Kind::RateLimited; },
                          [](const NotFound&) { return Kind::NotFound; },
                          [](const Ambiguous&) { return Kind::Ambiguous; },
                          [](const Server&) { return Kind::Server; },
                          [](const Other&) { return Kind::Other; },
                          [](const Transport& e) { return transport_kind(e.error); },
                          [](const UnsafeBaseUrl&) { return Kind::UnsafeBaseUrl; },
                          [](const TooLarge&) { return Kind::TooLarge; },
                      },
                      value_);
}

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
            [](const TooLarge& e) {
                return fmt::format(
                    "linear: answer over the {} MiB cap (status {}) — ответ Linear не читается "
                    "целиком, повтор его не уменьшит",
                    kMaxAnswerBytes >> 20, e.status);
            },
        },
        value_);
}

bool LinearError::is_retryable() const {
    return kRetryRules[static_cast<std::size_t>(kind())].retried;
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
