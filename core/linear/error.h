#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/linear/http_client.h"
#include "core/linear/issue_source_error.h"

namespace kivo_core::linear {

// The error of every tracker operation. Its texts all begin with "linear: " and never carry
// the API key.
class LinearError {
public:
    struct NoApiKey {
        bool operator==(const NoApiKey&) const = default;
    };
    struct Unauthorized {
        bool operator==(const Unauthorized&) const = default;
    };
    // The tracker (or our own budget) refused for now; `retry_after` when a wait is known.
    struct RateLimited {
        std::optional<std::chrono::nanoseconds> retry_after;
        bool operator==(const RateLimited&) const = default;
    };
    struct NotFound {
        std::string what;
        bool operator==(const NotFound&) const = default;
    };
    // A target matched several tracker objects by name.
    struct Ambiguous {
        std::string target;
        std::vector<std::string> matches;
        bool operator==(const Ambiguous&) const = default;
    };
    struct Server {
        uint16_t status = 0;
        bool operator==(const Server&) const = default;
    };
    struct Other {
        std::string message;
        bool operator==(const Other&) const = default;
    };
    struct Transport {
        HttpError error;
        bool operator==(const Transport&) const = default;
    };
    // The configured endpoint is neither the tracker's own (https) nor the local machine.
    struct UnsafeBaseUrl {
        std::string base_url;
        bool operator==(const UnsafeBaseUrl&) const = default;
    };
    // The answer (with `status`) ran past kMaxAnswerBytes and was cut off there.
    struct TooLarge {
        uint16_t status = 0;
        bool operator==(const TooLarge&) const = default;
    };

    using Variant = std::variant<NoApiKey, Unauthorized, RateLimited, NotFound, Ambiguous, Server,
                                 Other, Transport, UnsafeBaseUrl, TooLarge>;

    // What the retry rule tells errors apart by: the variant, and for a transport failure
    // whether a time limit caused it, else where it arose.
    enum class Kind : std::uint8_t {
        NoApiKey,
        Unauthorized,
        RateLimited,
        NotFound,
        Ambiguous,
        Server,
        Other,
        UnsafeBaseUrl,
        TooLarge,  // also a transport failure of that stage
        TransportTimedOut,
        TransportBuild,
        TransportConnect,
        TransportSend,
        TransportBody,
        TransportDecode,
        TransportCancelled,
    };

    template <class T>
        requires std::is_constructible_v<Variant, T&&>
    LinearError(T&& v) : value_(std::forward<T>(v)) {}  // NOLINT: implicit from each case

    const Variant& value() const { return value_; }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value_);
    }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value_);
    }

    Kind kind() const;
    // The Display text, e.g. "linear: server error (status 503)".
    std::string to_string() const;
    // Whether a fresh attempt of the same request may succeed: the rule of kRetryRules for its
    // kind.
    bool is_retryable() const;
    // The same error with every text it carries masked where it shows `secret` (the key the
    // request was sent with, which a tracker or a proxy before it may echo back).
    LinearError masked(std::string_view secret) const;
    // The scheduler's form: the rate limit keeps its hint, everything else becomes its text,
    // marked transient when a fresh attempt may succeed.
    scheduler::IssueSourceError to_issue_source_error() const;

    bool operator==(const LinearError&) const = default;

private:
    Variant value_;
};

// One row of the retry rule.
struct RetryRule {
    LinearError::Kind kind;
    bool retried;
};

// The retry rule of every tracker error, one row per kind in the kinds' order: a request is
// sent again only when a later attempt can change what comes back (the tracker not reached or
// not in time, its answer broken off on the way, failing on its side, or over its rate limit).
// Only an answer that a repeat cannot change is final: the key refused, not found, the tracker's
// own errors, an answer that cannot be read, one over the cap. Both the client's own retries and
// a run's wait for a tracker that does not answer go by it.
inline constexpr RetryRule kRetryRules[] = {
    {LinearError::Kind::NoApiKey, false},       // the configuration, not the tracker
    {LinearError::Kind::Unauthorized, false},   // the next attempt sends the same key
    {LinearError::Kind::RateLimited, true},     // the window reopens
    {LinearError::Kind::NotFound, false},       // the tracker's answer
    {LinearError::Kind::Ambiguous, false},      // the tracker's answer
    {LinearError::Kind::Server, true},          // a 5xx: failing on its side
    {LinearError::Kind::Other, false},          // GraphQL errors, other statuses: its answer
    {LinearError::Kind::UnsafeBaseUrl, false},  // the configuration; nothing was sent
    // The tracker answered: the same request brings the same answer, as large.
    {LinearError::Kind::TooLarge, false},
    {LinearError::Kind::TransportTimedOut, true},    // not answered in time
    {LinearError::Kind::TransportBuild, false},      // the request cannot be made
    {LinearError::Kind::TransportConnect, true},     // no answer: not reached
    {LinearError::Kind::TransportSend, true},        // no answer: broken off before its head
    // Its body broken off on the way (the connection closed mid-answer): nothing of the
    // answer is known, as when no answer came.
    {LinearError::Kind::TransportBody, true},
    {LinearError::Kind::TransportDecode, false},     // answered with what cannot be read
    {LinearError::Kind::TransportCancelled, false},  // the caller stopped
};

}  // namespace kivo_core::linear

template <>
struct fmt::formatter<kivo_core::linear::LinearError> : fmt::formatter<std::string_view> {
    auto format(const kivo_core::linear::LinearError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
