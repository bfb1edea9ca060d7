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

    using Variant = std::variant<NoApiKey, Unauthorized, RateLimited, NotFound, Ambiguous, Server,
                                 Other, Transport, UnsafeBaseUrl>;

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

    // The Display text, e.g. "linear: server error (status 503)".
    std::string to_string() const;
    // Whether a fresh attempt of the same request may succeed (rate limit, server failure, and
    // transport failures caused by a timeout, a connection or sending).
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

}  // namespace kivo_core::linear

template <>
struct fmt::formatter<kivo_core::linear::LinearError> : fmt::formatter<std::string_view> {
    auto format(const kivo_core::linear::LinearError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
