#include "core/linear/error.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>

namespace kivo_core::linear {
namespace {

using namespace std::chrono_literals;
using Stage = HttpError::Stage;

HttpError http_error(Stage stage, bool timeout = false) {
    return HttpError{.stage = stage, .timeout = timeout, .detail = "boom"};
}

TEST(LinearError, DisplayTexts) {
    const std::pair<LinearError, std::string> cases[] = {
        {LinearError::NoApiKey{}, "linear: no API key (set KIVO_LINEAR_API_KEY)"},
        {LinearError::Unauthorized{}, "linear: unauthorized"},
        {LinearError::RateLimited{}, "linear: rate limited"},
        {LinearError::RateLimited{30s}, "linear: rate limited"},
        {LinearError::NotFound{"ABC-7"}, "linear: not found: ABC-7"},
        {LinearError::Ambiguous{"Core", {"Core API", "Core \"Web\"", "a\\b\n\x01"}},
         "linear: ambiguous target Core matches [\"Core API\", \"Core \\\"Web\\\"\", "
         "\"a\\\\b\\n\\u{1}\"] — уточните точное имя или URL"},
        {LinearError::Ambiguous{"x", {}},
         "linear: ambiguous target x matches [] — уточните точное имя или URL"},
        {LinearError::Server{503}, "linear: server error (status 503)"},
        {LinearError::TooLarge{200},
         "linear: answer over the 8 MiB cap (status 200) — ответ Linear не читается целиком, "
         "повтор его не уменьшит"},
        {LinearError::Other{"linear status 404: nope"}, "linear: linear status 404: nope"},
        {LinearError::Transport{http_error(Stage::Connect)},
         "linear: transport: connect failed: boom"},
        {LinearError::UnsafeBaseUrl{" https://evil.example/graphql"},
         "linear: unsafe base URL  https://evil.example/graphql — only the official Linear "
         "endpoint (https) or loopback is allowed"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.to_string(), text);
        EXPECT_EQ(fmt::format("{}", error), text);
    }
}

// The retry rule, kind by kind: only what a later attempt can change (no answer, no answer in
// time, a 5xx, the rate limit) is asked again. Every kind has its row here.
TEST(LinearError, RetryRuleTable) {
    using Kind = LinearError::Kind;
    struct Case {
        LinearError error;
        Kind kind;
        bool retried;
    };
    const Case cases[] = {
        {LinearError::NoApiKey{}, Kind::NoApiKey, false},
        {LinearError::Unauthorized{}, Kind::Unauthorized, false},
        {LinearError::RateLimited{}, Kind::RateLimited, true},
        {LinearError::RateLimited{30s}, Kind::RateLimited, true},
        {LinearError::NotFound{"ABC-7"}, Kind::NotFound, false},
        {LinearError::Ambiguous{"x", {"a", "b"}}, Kind::Ambiguous, false},
        {LinearError::Server{500}, Kind::Server, true},
        {LinearError::Server{503}, Kind::Server, true},
        {LinearError::Other{"timeout"}, Kind::Other, false},
        {LinearError::Other{"linear status 404: nope"}, Kind::Other, false},
        {LinearError::UnsafeBaseUrl{"http://x"}, Kind::UnsafeBaseUrl, false},
        {LinearError::TooLarge{200}, Kind::TooLarge, false},
        {LinearError::TooLarge{503}, Kind::TooLarge, false},
        {LinearError::Transport{http_error(Stage::TooLarge)}, Kind::TooLarge, false},
        {LinearError::Transport{http_error(Stage::Send, true)}, Kind::TransportTimedOut, true},
        {LinearError::Transport{http_error(Stage::Body, true)}, Kind::TransportTimedOut, true},
        {LinearError::Transport{http_error(Stage::Decode, true)}, Kind::TransportTimedOut, true},
        {LinearError::Transport{http_error(Stage::Build)}, Kind::TransportBuild, false},
        {LinearError::Transport{http_error(Stage::Connect)}, Kind::TransportConnect, true},
        {LinearError::Transport{http_error(Stage::Send)}, Kind::TransportSend, true},
        {LinearError::Transport{http_error(Stage::Body)}, Kind::TransportBody, true},
        {LinearError::Transport{http_error(Stage::Decode)}, Kind::TransportDecode, false},
        {LinearError::Transport{http_error(Stage::Cancelled)}, Kind::TransportCancelled, false},
    };
    std::set<Kind> seen;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.to_string());
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.is_retryable(), c.retried);
        // A run that waits for its tracker hears the same decision.
        const scheduler::IssueSourceError heard = c.error.to_issue_source_error();
        const auto* message = std::get_if<scheduler::IssueSourceError::Message>(&heard.value);
        if (message != nullptr) EXPECT_EQ(message->transient, c.retried);
        seen.insert(c.kind);
    }
    EXPECT_EQ(seen.size(), std::size(kRetryRules));
}

TEST(LinearError, ConvertsToIssueSourceError) {
    using scheduler::IssueSourceError;
    EXPECT_EQ(LinearError(LinearError::RateLimited{30s}).to_issue_source_error(),
              IssueSourceError{IssueSourceError::RateLimited{30s}});
    EXPECT_EQ(LinearError(LinearError::RateLimited{}).to_issue_source_error(),
              IssueSourceError{IssueSourceError::RateLimited{}});
    // A tracker not reached, or failing on its side, may answer the same read later.
    using Message = IssueSourceError::Message;
    const LinearError refused =
        LinearError::Transport{HttpError{.stage = HttpError::Stage::Connect, .detail = "refused"}};
    const std::pair<LinearError, Message> messages[] = {
        {LinearError::Server{502}, Message{"linear: server error (status 502)", true}},
        {refused, Message{"linear: transport: connect failed: refused", true}},
        {LinearError::NotFound{"ABC-7"}, Message{"linear: not found: ABC-7", false}},
    };
    for (const auto& [error, message] : messages) {
        EXPECT_EQ(error.to_issue_source_error(), IssueSourceError{message}) << message.text;
    }
}

}  // namespace
}  // namespace kivo_core::linear
