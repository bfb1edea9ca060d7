#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

// The one HTTP client of the program (the tracker's POSTs, the status viewer's GETs) over
// libcurl: never following a redirect (that would carry the Authorization header to another
// host), with a total time limit.
namespace kivo_core::linear {

// A failure of the HTTP client. `stage` and `timeout` are what the retry rule looks at.
struct HttpError {
    enum class Stage {
        Build,      // the request could not be built (bad URL, unsupported scheme, setup)
        Connect,    // no connection (name resolution, refused, TLS handshake)
        Send,       // the connection failed before a complete answer head arrived
        Body,       // the head arrived but the body could not be read
        Decode,     // the body arrived but is not what the caller can read
        Cancelled,  // the caller's stop token was signalled
        TooLarge,   // the answer's body ran past kMaxAnswerBytes and was cut off there
    };
    Stage stage = Stage::Build;
    bool timeout = false;  // a time limit caused this failure
    std::string detail;

    bool operator==(const HttpError&) const = default;
    // "<stage>: <detail>", with "timed out" named when a time limit caused it.
    std::string to_string() const;
};

// The most of an answer's body the client holds: a tracker's answer is kilobytes, and one that
// streams on without end must not take the daemon's memory with it.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{8} << 20;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// An answer: the status, the head's fields (names lower-cased, values as sent) and the body.
struct HttpResponse {
    uint16_t status = 0;
    HttpHeaders headers;
    std::string body;
    // Set when the head arrived but reading the body failed; `body` then holds what was read.
    std::optional<HttpError> body_error;

    // The first field named `lower_name` (lower-case), if any.
    std::optional<std::string_view> header(std::string_view lower_name) const;
};

struct HttpClientOptions {
    std::chrono::milliseconds timeout{30'000};  // from connecting until the body has been read
    bool loopback = false;  // loopback endpoints never go through a proxy
};

// Requests may be made from many threads at once. Copies share the connections left open by
// earlier requests: a request takes an idle one when there is one (no new handshake with the
// tracker), otherwise opens its own.
class HttpClient {
public:
    // Prepares the transport (process-wide libcurl set-up on first use); fails with Build.
    static std::expected<HttpClient, HttpError> create(HttpClientOptions options);

    // Posts `body` to `url` with the given request fields and waits for the whole answer, at most
    // the total timeout, or until `stop` is signalled. Any HTTP status is an answer.
    std::expected<HttpResponse, HttpError> post(const std::string& url, const HttpHeaders& headers,
                                                std::string_view body,
                                                std::stop_token stop = {}) const;

    // Fetches `url` with GET, with the same waiting and failure rules as `post`.
    std::expected<HttpResponse, HttpError> get(const std::string& url,
                                               std::stop_token stop = {}) const;

    const HttpClientOptions& options() const { return options_; }

    // The handles of finished requests, with the connections they keep open.
    struct Idle;

private:
    explicit HttpClient(HttpClientOptions options, std::shared_ptr<Idle> idle)
        : options_(options), idle_(std::move(idle)) {}
    // One transfer: a POST of `*body`, or a GET when `body` is null.
    std::expected<HttpResponse, HttpError> perform(const std::string& url,
                                                   const HttpHeaders& headers,
                                                   const std::string_view* body,
                                                   std::stop_token stop) const;
    HttpClientOptions options_;
    std::shared_ptr<Idle> idle_;
};

// The standard reason phrase of an HTTP status ("Internal Server Error" for 500); empty for a
// code that has none.
std::string_view reason_phrase(unsigned status);

// "{status} {reason phrase}", or the bare number when the code has no phrase.
std::string describe_status(unsigned status);

}  // namespace kivo_core::linear

template <>
struct fmt::formatter<kivo_core::linear::HttpError> : fmt::formatter<std::string_view> {
    auto format(const kivo_core::linear::HttpError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
