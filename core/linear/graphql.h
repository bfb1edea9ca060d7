#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/linear/client.h"
#include "core/linear/error.h"
#include "core/linear/http_client.h"
#include "core/util/clock.h"

// The one road to the tracker's GraphQL service: a budget token first, one POST, the rate
// headers fed back into the budget, statuses and GraphQL errors mapped onto LinearError, and
// retries of what is worth retrying.
namespace kivo_core::linear {

// What a stop may cut of a request.
enum class StopCuts : std::uint8_t {
    anything,  // the waits and a request on its way alike
    waits,     // the waits before and between attempts only: a request sent is answered (within
               // the client's time limit), and none is sent after the stop
};

// Sends `query` (with `variables` when they are a non-empty object) and answers the answer's
// `data` (null when it has none) or the last attempt's error. Blocks the calling thread while
// it waits for the budget, sends and backs off; `stop` ends it early with a cancelled Transport,
// cutting what `cuts` says (a change the tracker may have made already is let finish, so that
// its caller learns whether it did). Background calls leave the budget's reserve alone and wait
// at most 60 s for a token (else 120 s).
std::expected<nlohmann::json, LinearError> linear_graphql(const LinearClient& client,
                                                          std::string_view query,
                                                          const nlohmann::json& variables,
                                                          bool background,
                                                          std::stop_token stop = {},
                                                          StopCuts cuts = StopCuts::anything);

// The request body: {"query": …} plus "variables" when they are a non-empty object, written
// compactly with sorted keys (invalid UTF-8 replaced by U+FFFD).
std::string graphql_request_body(std::string_view query, const nlohmann::json& variables);

// The server's wait hint: "retry-after" in whole seconds, else the end of the window in
// "x-ratelimit-requests-reset" (Unix seconds, or milliseconds above 10^11) minus the wall clock
// of `clock`, at least 0. None when neither is usable.
std::optional<std::chrono::nanoseconds> parse_retry_after(const HttpResponse& response,
                                                          const util::Clock& clock);

// The tracker's count of requests left in its window ("x-ratelimit-requests-remaining").
std::optional<uint32_t> parse_ratelimit_remaining(const HttpResponse& response);

// The error a non-2xx body carries when it is JSON with a non-empty `errors` list.
std::optional<LinearError> response_has_errors(std::string_view text,
                                               std::optional<std::chrono::nanoseconds> hint);

// Maps a non-empty list of GraphQL error objects: a rate-limit mark gives RateLimited (with
// `hint`), an authentication type Unauthorized; otherwise NotFound when a message says the
// tracker has no such entity ("Entity not found: …"), else Other, either with the messages.
LinearError classify_graphql_errors(const nlohmann::json& errors,
                                    std::optional<std::chrono::nanoseconds> hint);

// How long to wait before retry `n` (0 for the first): a rate-limit hint capped at the
// policy's maximum, else a random delay in [0, base × 2^min(n,16)) whole milliseconds.
std::chrono::nanoseconds retry_delay(const LinearError& error, const RetryPolicy& policy,
                                     uint32_t n);
// The same with the random part given: `jitter` modulo the cap, in milliseconds.
std::chrono::nanoseconds retry_delay(const LinearError& error, const RetryPolicy& policy,
                                     uint32_t n, uint64_t jitter);

}  // namespace kivo_core::linear
