/*
 * Builds tracker clients from a configuration and keeps the last request failure for those that
 * share it. Creation stops at the first problem, checking the key, then the endpoint, then the
 * HTTP client, and fills in missing shared objects last. TrackerTrouble holds one optional text,
 * and its mutex is taken for each read and write.
 */
#include "core/linear/client.h"

#include "core/linear/resolve_cache.h"
#include "core/util/text.h"

namespace kivo_core::linear {

void TrackerTrouble::failed(std::string text) {
    util::MutexLock lock(mu_);
    last_ = std::move(text);
}

void TrackerTrouble::answered() {
    util::MutexLock lock(mu_);
    last_.reset();
}

std::optional<std::string> TrackerTrouble::last() const {
    util::MutexLock lock(mu_);
    // The copy is made under the lock, so a later failure cannot change the text the caller holds.
    return last_;
}

LinearShared linear_shared() {
    return LinearShared{.budget = linear_rate_budget(),
                        .sleep = util::sleep_unless_stopped,
                        .resolve_cache = linear_resolve_cache()};
}

std::expected<LinearClient, LinearError> LinearClient::create(LinearConfig config) {
    return create(std::move(config), linear_shared());
}

std::expected<LinearClient, LinearError> LinearClient::create(LinearConfig config,
                                                              LinearShared shared) {
    // Blank counts as unset, but other text is kept untrimmed so that the refusal below can quote
    // it exactly.
    if (util::trim(config.base_url).empty()) config.base_url = std::string(kDefaultEndpoint);
    const auto timeout = config.timeout.value_or(std::chrono::seconds(30));
    // A missing key is reported before a bad endpoint: it is the more useful thing to fix.
    if (util::trim(config.api_key).empty()) return std::unexpected(LinearError::NoApiKey{});
    auto endpoint = check_endpoint(config.base_url);
    if (!endpoint) return std::unexpected(LinearError::UnsafeBaseUrl{config.base_url});
    auto http = HttpClient::create({.timeout = timeout, .loopback = endpoint->loopback});
    if (!http) return std::unexpected(LinearError::Transport{std::move(http.error())});
    // The client's getters dereference both pointers without a check, so neither may stay null.
    if (!shared.budget) shared.budget = linear_rate_budget();
    if (!shared.resolve_cache) shared.resolve_cache = linear_resolve_cache();
    return LinearClient(std::move(config.api_key), std::move(config.base_url), std::move(*endpoint),
                        timeout, std::move(*http), std::move(shared));
}

}  // namespace kivo_core::linear
