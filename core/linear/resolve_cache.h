#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/linear/client.h"
#include "core/linear/issue_source_error.h"
#include "core/linear/resolve.h"
#include "core/util/clock.h"
#include "core/util/mutex.h"

// Recent goal-target resolutions, kept for a short time so that the scheduler's repeated
// resolutions of a running goal spare the tracker's request budget.
namespace kivo_core::linear {

inline constexpr uint64_t kDefaultResolveTtlSecs = 45;

// The TTL in seconds from KIVO_LINEAR_RESOLVE_TTL_SECS's text (none: unset), read as every
// duration setting is (util::parse_duration_setting): trimmed decimal seconds with an optional
// "+"; a count too long to count saturates to kLongestDurationSetting (never expires); anything
// else gives 45. Zero turns the cache off.
uint64_t resolve_ttl_secs(std::optional<std::string_view> text);

class ResolveCache {
public:
    explicit ResolveCache(uint64_t ttl_secs, const util::Clock& clock = util::system_clock());

    // What a miss saw: a `put` for it is dropped when the cache was cleared in between, so a
    // resolution that started before a state change never lands after it.
    struct Miss {
        uint64_t generation = 0;
    };

    // A copy of the entry for `key` when it is at most the TTL old; an older entry is removed.
    std::expected<ResolvedTarget, Miss> get(std::string_view key);
    // Stores a copy under `key` (replacing any entry), unless the target is unrecognized, the
    // cache is off, or a clear came after `since`.
    void put(std::string_view key, const ResolvedTarget& target, Miss since);
    // Drops every entry.
    void clear();

    bool off() const { return ttl_ == std::chrono::nanoseconds::zero(); }
    size_t size() const;

private:
    struct Entry {
        util::MonoTime stored_at;
        ResolvedTarget target;
    };

    const std::chrono::nanoseconds ttl_;
    const util::Clock& clock_;
    mutable util::Mutex mu_{"resolve cache mutex"};
    std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);
    uint64_t generation_ GUARDED_BY(mu_) = 0;
};

// The process-wide cache, its TTL read from KIVO_LINEAR_RESOLVE_TTL_SECS on first use.
std::shared_ptr<ResolveCache> linear_resolve_cache();

struct CachedResolution {
    ResolvedTarget target;
    bool from_cache = false;
};

// `resolve_goal_target` through the client's cache, keyed by the unwrapped target text (case
// kept). Failures are never cached and reach the scheduler as its issue-source error.
std::expected<CachedResolution, scheduler::IssueSourceError> resolve_issue_cached(
    const LinearClient& client, std::string_view target, std::stop_token stop = {});

}  // namespace kivo_core::linear
