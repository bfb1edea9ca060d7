#include "core/linear/graphql.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <random>

#include "core/linear/json_access.h"
#include "core/util/env.h"
#include "core/util/json_read.h"
#include "core/util/json_write.h"
#include "core/util/log.h"
#include "core/util/text.h"

namespace kivo_core::linear {
namespace {

using std::chrono::nanoseconds;
using Hint = std::optional<nanoseconds>;

constexpr std::string_view kLogTarget = "kivo_core::linear";
constexpr auto kPauseWithoutHint = std::chrono::seconds(60);
constexpr size_t kQuotedBodyBytes = 256;
// Reset values above this are Unix milliseconds, not seconds.
constexpr uint64_t kResetMillisAbove = 100'000'000'000;
// How the tracker's error message for an id it does not know begins, in lower case
// ("Entity not found: Issue").
constexpr std::string_view kTrackerNotFoundMessage = "entity not found";

LinearError stopped() {
    return LinearError::Transport{HttpError{
        .stage = HttpError::Stage::Cancelled, .timeout = false, .detail = "request stopped"}};
}

// Whole seconds as a duration, held at the largest one representable.
nanoseconds from_seconds(uint64_t secs) {
    constexpr auto max_secs = static_cast<uint64_t>(nanoseconds::max().count() / 1'000'000'000);
    if (secs > max_secs) return nanoseconds::max();
    return std::chrono::seconds(static_cast<int64_t>(secs));
}

// A rate header's value when every byte is a tab or visible ASCII (blank included), trimmed.
std::optional<std::string_view> usable_header(const HttpResponse& response,
                                              std::string_view lower_name) {
    const auto value = response.header(lower_name);
    if (!value) return std::nullopt;
    for (const char ch : *value) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    }
    return util::trim(*value);
}

// A tracker answer as JSON, read by the project's strict reader. Its depth bound matters here:
// 8 MiB of "[" fit under the size cap, and a reader that built every level would hold
// hundreds of megabytes for them.
std::expected<nlohmann::json, util::json::JsonError> read_answer(std::string_view text) {
    util::json::Reader reader(text);
    nlohmann::json value;
    if (!reader.read_raw(value) || !reader.finish()) return std::unexpected(reader.error());
    return value;
}

void pause_budget(RateBudget& budget, Hint hint) {
    budget.pause_for(hint.value_or(kPauseWithoutHint));
}

// One request and the mapping of its answer.
std::expected<nlohmann::json, LinearError> attempt(const LinearClient& client,
                                                   const std::string& body, std::stop_token stop) {
    const HttpHeaders headers = {{"Authorization", client.api_key()},
                                 {"Content-Type", "application/json"}};
    auto sent = client.http().post(client.endpoint().url, headers, body, stop);
    if (!sent) return std::unexpected(LinearError::Transport{std::move(sent.error())});
    const HttpResponse& response = *sent;
    const Hint hint = parse_retry_after(response, client.clock());
    if (const auto remaining = parse_ratelimit_remaining(response)) {
        client.budget().observe_remaining(*remaining);
    }
    // An answer cut off at the client's size limit is not read, whatever its status said: the
    // tracker did answer, and asking again brings the same answer.
    if (response.body_error && response.body_error->stage == HttpError::Stage::TooLarge) {
        return std::unexpected(LinearError::TooLarge{response.status});
    }

    const uint16_t status = response.status;
    if (status == 401) return std::unexpected(LinearError::Unauthorized{});
    if (status == 429) {
        pause_budget(client.budget(), hint);
        return std::unexpected(LinearError::RateLimited{hint});
    }
    if (status >= 500 && status <= 599) return std::unexpected(LinearError::Server{status});

    if (status >= 200 && status <= 299) {
        if (response.body_error)
            return std::unexpected(LinearError::Transport{*response.body_error});
        // The tracker hands back what people typed or pasted, not always valid UTF-8: one
        // issue's broken text must not make the whole answer unreadable, so it is repaired.
        std::string repaired;
        if (!util::is_valid_utf8(response.body)) repaired = util::from_utf8_lossy(response.body);
        const std::string& text = repaired.empty() ? response.body : repaired;
        auto answer = read_answer(text);
        if (!answer) {
            return std::unexpected(LinearError::Transport{
                HttpError{.stage = HttpError::Stage::Decode,
                          .timeout = false,
                          .detail = "answer is not JSON: " + answer.error().text()}});
        }
        if (!answer->is_object()) return nlohmann::json();
        if (const auto errors = answer->find("errors");
            errors != answer->end() && errors->is_array() && !errors->empty()) {
            auto error = classify_graphql_errors(*errors, hint);
            if (error.is<LinearError::RateLimited>()) pause_budget(client.budget(), hint);
            return std::unexpected(std::move(error));
        }
        const auto data = answer->find("data");
        if (data == answer->end()) return nlohmann::json();
        return std::move(*data);
    }

    const std::string text =
        response.body_error ? std::string() : util::from_utf8_lossy(response.body);
    if (auto error = response_has_errors(text, hint)) {
        if (error->is<LinearError::RateLimited>()) pause_budget(client.budget(), hint);
        return std::unexpected(std::move(*error));
    }
    return std::unexpected(LinearError::Other{
        fmt::format("linear status {}: {}", status, util::head_bytes(text, kQuotedBodyBytes))});
}

uint64_t random_jitter() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return engine();
}

}  // namespace

std::string graphql_request_body(std::string_view query, const nlohmann::json& variables) {
    nlohmann::json body = nlohmann::json::object();
    body["query"] = std::string(query);
    if (variables.is_object() && !variables.empty()) body["variables"] = variables;
    return util::json::dump_compact(body);
}

std::expected<nlohmann::json, LinearError> linear_graphql(const LinearClient& client,
                                                          std::string_view query,
                                                          const nlohmann::json& variables,
                                                          bool background, std::stop_token stop,
                                                          StopCuts cuts) {
    const std::string body = graphql_request_body(query, variables);
    const RetryPolicy& policy = client.retry();
    uint32_t attempts = 0;
    while (true) {
        const auto token = client.budget().wait_for_token(background, stop, client.sleep());
        switch (token.result) {
            case RateBudget::TokenWait::Result::Acquired:
                break;
            case RateBudget::TokenWait::Result::LimitReached:
                return std::unexpected(LinearError::RateLimited{token.wait});
            case RateBudget::TokenWait::Result::Stopped:
                return std::unexpected(stopped());
        }

        auto result =
            attempt(client, body, cuts == StopCuts::anything ? stop : std::stop_token{});
        TrackerTrouble* trouble = client.trouble();
        if (result) {
            if (trouble != nullptr) trouble->answered();
            return result;
        }
        // Every text of a tracker error leaves the client without the key it was sent with.
        result = std::unexpected(result.error().masked(client.api_key()));
        const bool retryable = result.error().is_retryable();
        // A stopped request says nothing of the tracker; a refusal it sent is an answer, and so
        // is its rate limit, which the run tells as a wait of its own.
        if (trouble != nullptr && !stop.stop_requested()) {
            if (result.error().is<LinearError::RateLimited>()) {
                trouble->answered();
            } else if (retryable) {
                trouble->failed(result.error().to_string());
            } else if (!result.error().is<LinearError::Transport>()) {
                trouble->answered();
            }
        }
        ++attempts;
        if (attempts >= policy.max_attempts || !retryable) return result;
        // Nothing is sent after a stop, whatever the sleep below would do.
        if (stop.stop_requested()) return std::unexpected(stopped());
        const auto delay = retry_delay(result.error(), policy, attempts - 1);
        // Told every time: a tracker that does not answer must show in the log at once, not
        // after the last attempt.
        log::warn(
            kLogTarget, "повтор запроса к Linear",
            {{"attempt", attempts},
             {"delay_ms", std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()},
             {"e", result.error()}});
        if (!client.sleep()(delay, stop)) return std::unexpected(stopped());
    }
}

std::optional<nanoseconds> parse_retry_after(const HttpResponse& response,
                                             const util::Clock& clock) {
    if (const auto value = usable_header(response, "retry-after")) {
        if (const auto secs = util::parse_plus_decimal<uint64_t>(*value))
            return from_seconds(*secs);
    }
    const auto value = usable_header(response, "x-ratelimit-requests-reset");
    if (!value) return std::nullopt;
    const auto reset = util::parse_plus_decimal<uint64_t>(*value);
    if (!reset) return std::nullopt;
    const uint64_t reset_secs = *reset > kResetMillisAbove ? *reset / 1000 : *reset;
    const auto since_epoch = clock.wall_now().time_since_epoch();
    if (since_epoch < nanoseconds::zero()) return std::nullopt;
    const auto now_secs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
    return from_seconds(reset_secs > now_secs ? reset_secs - now_secs : 0);
}

std::optional<uint32_t> parse_ratelimit_remaining(const HttpResponse& response) {
    const auto value = usable_header(response, "x-ratelimit-requests-remaining");
    if (!value) return std::nullopt;
    return util::parse_plus_decimal<uint32_t>(*value);
}

std::optional<LinearError> response_has_errors(std::string_view text, Hint hint) {
    const auto answer = read_answer(text);
    if (!answer || !answer->is_object()) return std::nullopt;
    const auto errors = answer->find("errors");
    if (errors == answer->end() || !errors->is_array() || errors->empty()) return std::nullopt;
    return classify_graphql_errors(*errors, hint);
}

LinearError classify_graphql_errors(const nlohmann::json& errors, Hint hint) {
    std::vector<std::string> messages;
    bool not_found = false;
    for (const auto& error : errors) {
        const std::string type = util::to_lower(text_at(error, "/extensions/type"));
        const std::string code = util::to_lower(text_at(error, "/extensions/code"));
        const auto* status = json_at(error, "/extensions/statusCode");
        const bool is429 = status != nullptr && status->is_number_integer() &&
                           !status->is_number_float() &&
                           (status->is_number_unsigned() ? status->get<uint64_t>() == 429
                                                         : status->get<int64_t>() == 429);
        if (type == "ratelimited" || type == "rate_limited") return LinearError::RateLimited{hint};
        if (code == "ratelimited" || code == "rate_limited" || is429) {
            return LinearError::RateLimited{hint};
        }
        if (type == "authentication" || type == "authentication error" || type == "invalid auth") {
            return LinearError::Unauthorized{};
        }
        const auto* message = json_at(error, "/message");
        if (message != nullptr && message->is_string() &&
            !message->get_ref<const std::string&>().empty()) {
            messages.push_back(message->get<std::string>());
            // The tracker answers an id it does not know with an error, not with an empty
            // answer: it is told as such, in the tracker's own words.
            not_found = not_found ||
                        util::to_lower(messages.back()).starts_with(kTrackerNotFoundMessage);
        }
    }
    if (messages.empty()) {
        return LinearError::Other{fmt::format("linear returned {} error(s)", errors.size())};
    }
    std::string words = fmt::format("{}", fmt::join(messages, "; "));
    if (not_found) return LinearError::NotFound{std::move(words)};
    return LinearError::Other{std::move(words)};
}

nanoseconds retry_delay(const LinearError& error, const RetryPolicy& policy, uint32_t n) {
    return retry_delay(error, policy, n, random_jitter());
}

nanoseconds retry_delay(const LinearError& error, const RetryPolicy& policy, uint32_t n,
                        uint64_t jitter) {
    if (const auto* limited = error.get_if<LinearError::RateLimited>();
        limited && limited->retry_after) {
        return std::min<nanoseconds>(*limited->retry_after, policy.max_retry_after);
    }
    if (policy.base_backoff <= std::chrono::milliseconds::zero()) return nanoseconds::zero();
    const auto base_ms = static_cast<uint64_t>(policy.base_backoff.count());
    const unsigned shift = std::min<uint32_t>(n, 16);
    uint64_t cap = base_ms > (std::numeric_limits<uint64_t>::max() >> shift)
                       ? std::numeric_limits<uint64_t>::max()
                       : base_ms << shift;
    if (cap == 0) cap = 1;
    const uint64_t ms = jitter % cap;
    constexpr auto max_ms = static_cast<uint64_t>(nanoseconds::max().count() / 1'000'000);
    if (ms > max_ms) return nanoseconds::max();
    return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

}  // namespace kivo_core::linear
