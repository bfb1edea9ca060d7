/*
 * Answers repeated goal-target resolutions from memory until they pass a time limit. A lookup
 * returns either a copy of the stored target or a miss carrying the cache's generation; after
 * asking the tracker, resolve_issue_cached hands that miss back to put. Since clear raises the
 * generation under the same mutex that guards the entries, a result whose lookup came before a
 * clear is dropped.
 */
#include "core/linear/resolve_cache.h"

#include "core/util/env.h"
#include "core/util/fatal.h"

namespace kivo_core::linear {
namespace {

// Clamps before converting, because a larger count would overflow signed 64-bit nanoseconds: the
// limit is 9223372036 seconds, about 292 years, and 9223372037 becomes the maximum duration.
std::chrono::nanoseconds ttl_of(uint64_t secs) {
    constexpr auto max_secs =
        static_cast<uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000'000);
    if (secs > max_secs) return std::chrono::nanoseconds::max();
    return std::chrono::seconds(static_cast<int64_t>(secs));
}

}  // namespace

uint64_t resolve_ttl_secs(std::optional<std::string_view> text) {
    if (!text) return kDefaultResolveTtlSecs;
    const auto ttl = util::parse_duration_setting(*text, std::chrono::seconds{1});
    if (!ttl) return kDefaultResolveTtlSecs;
    return static_cast<uint64_t>(ttl->count());
}

ResolveCache::ResolveCache(uint64_t ttl_secs, const util::Clock& clock)
    : ttl_(ttl_of(ttl_secs)), clock_(clock) {}

// An exception while the map is held (a failed allocation) may leave it half changed: the
// process ends naming the lock rather than going on with it.

std::expected<ResolvedTarget, ResolveCache::Miss> ResolveCache::get(std::string_view key) {
    if (off()) return std::unexpected(Miss{});
    const auto now = clock_.mono_now();
    try {
        util::MutexLock lock(mu_);
        const auto it = entries_.find(std::string(key));
        if (it == entries_.end()) return std::unexpected(Miss{generation_});
        // The time was read before the lock was taken, so another thread's put may have stamped
        // the entry later; such an entry counts as age zero.
        const auto elapsed = now > it->second.stored_at ? now - it->second.stored_at
                                                        : util::MonoTime::duration::zero();
        if (elapsed > ttl_) {
            entries_.erase(it);
            return std::unexpected(Miss{generation_});
        }
        return it->second.target;
    } catch (...) {
        util::fatal(mu_.name());
    }
}

void ResolveCache::put(std::string_view key, const ResolvedTarget& target, Miss since) {
    if (off()) return;
    if (target.kind == TargetKind::Unrecognized && target.issues.empty()) return;
    try {
        util::MutexLock lock(mu_);
        if (since.generation != generation_) return;
        // Taken under the lock, so an entry's age counts from the end of its resolution.
        const auto now = clock_.mono_now();
        entries_.insert_or_assign(std::string(key), Entry{now, target});
    } catch (...) {
        util::fatal(mu_.name());
    }
}

void ResolveCache::clear() {
    util::MutexLock lock(mu_);
    ++generation_;
    // Keeps the buckets, so a busy cache does not reallocate after every state change.
    entries_.clear();
}

size_t ResolveCache::size() const {
    util::MutexLock lock(mu_);
    return entries_.size();
}

std::shared_ptr<ResolveCache> linear_resolve_cache() {
    static const std::shared_ptr<ResolveCache> cache = [] {
        const auto value = util::env_text("KIVO_LINEAR_RESOLVE_TTL_SECS");
        // The view passed on points into `value`, which outlives the call.
        return std::make_shared<ResolveCache>(
            resolve_ttl_secs(value ? std::optional<std::string_view>(*value) : std::nullopt));
    }();
    return cache;
}

std::expected<CachedResolution, scheduler::IssueSourceError> resolve_issue_cached(
    const LinearClient& client, std::string_view target, std::stop_token stop) {
    ResolveCache& cache = client.resolve_cache();
    const std::string key = unwrap_markdown_link(target);
    auto hit = cache.get(key);
    if (hit) return CachedResolution{.target = std::move(*hit), .from_cache = true};
    // No cache lock is held during the request, so two callers missing the same key may both ask
    // the tracker, and the later put replaces the earlier one.
    auto resolved = resolve_goal_target(client, target, std::move(stop));
    if (!resolved) return std::unexpected(resolved.error().to_issue_source_error());
    // A hit has returned by now, so error() is valid; its generation dates from before the
    // request.
    cache.put(key, *resolved, hit.error());
    return CachedResolution{.target = std::move(*resolved), .from_cache = false};
}

}  // namespace kivo_core::linear
