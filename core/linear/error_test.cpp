#include "core/linear/error.h"

#include <gtest/gtest.h>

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

TEST(LinearError, RetryableTable) {
    const std::pair<LinearError, bool> cases[] = {
        {LinearError::RateLimited{}, true},
        {LinearError::RateLimited{30s}, true},
        {LinearError::Server{500}, true},
        {LinearError::Server{503}, true},
        {LinearError::Transport{http_error(Stage::Connect)}, true},
        {LinearError::Transport{http_error(Stage::Send)}, true},
        {LinearError::Transport{http_error(Stage::Send, true)}, true},
        {LinearError::Transport{http_error(Stage::Body, true)}, true},
        {LinearError::Transport{http_error(Stage::Decode, true)}, true},
        {LinearError::Transport{http_error(Stage::Build)}, false},
        {LinearError::Transport{http_error(Stage::Body)}, false},
        {LinearError::Transport{http_error(Stage::Decode)}, false},
        {LinearError::Transport{http_error(Stage::Cancelled)}, false},
        {LinearError::NoApiKey{}, false},
        {LinearError::Unauthorized{}, false},
        {LinearError::NotFound{"ABC-7"}, false},
        {LinearError::Ambiguous{"x", {"a", "b"}}, false},
        {LinearError::Other{"timeout"}, false},
        {LinearError::UnsafeBaseUrl{"http://x"}, false},
    };
    for (const auto& [error, retryable] : cases) {
        EXPECT_EQ(error.is_retryable(), retryable) << error.to_string();
    }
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
