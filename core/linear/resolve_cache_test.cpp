/*
 * Checks the TTL parsing, the cache on its own, and cached resolution against a scripted tracker.
 * The cache tests move a manual clock and pass put the miss of an earlier get, the same exchange
 * resolve_issue_cached makes. The fixture tests queue tracker answers first, then use from_cache
 * and the request count to tell a stored result from a fresh one.
 */
#include "core/linear/resolve_cache.h"

#include <gtest/gtest.h>

#include "core/util/env.h"
#include "tests/support/fake_linear.h"

namespace kivo_core::linear {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using kivo_test::FakeReply;
using scheduler::IssueSourceError;

// Read as every duration setting is: a count too long to count means never, not the default.
TEST(ResolveTtl, ReadsWholeSecondsAndATooLongOneAsNever) {
    const auto never = static_cast<uint64_t>(util::kLongestDurationSetting.count());
    // 18446744073709551615 is the largest unsigned 64-bit count and the next row is one past it,
    // so a value that fits and one that overflows must both saturate. 3153600000 is the largest
    // count kept as given.
    const std::pair<std::optional<std::string_view>, uint64_t> cases[] = {
        {std::nullopt, 45},
        {"0", 0},
        {" 60 ", 60},
        {"+60", 60},
        {"\u00a060", 60},
        {"-1", 45},
        {"1.5", 45},
        {"abc", 45},
        {"", 45},
        {"+", 45},
        {"3153600000", 3153600000u},
        {"3153600001", never},
        {"18446744073709551615", never},
        {"18446744073709551616", never},
        {" +99999999999999999999999999 ", never},
    };
    for (const auto& [text, secs] : cases) {
        EXPECT_EQ(resolve_ttl_secs(text), secs) << (text ? *text : "<unset>");
    }
}

ResolvedTarget project_target(std::string label) {
    LinearIssue issue;
    issue.identifier = "ABC-1";
    issue.blocked_by = {"ABC-0"};
    return {.label = std::move(label),
            .project_name = "P",
            .issues = {issue},
            .kind = TargetKind::Project};
}

TEST(ResolveCache, EntriesLiveUpToAndIncludingTheTtl) {
    util::ManualClock clock;
    ResolveCache cache(45, clock);
    auto miss = cache.get("k");
    ASSERT_FALSE(miss.has_value());
    cache.put("k", project_target("one"), miss.error());
    // At exactly 45 seconds the age equals the TTL, and get drops an entry only when its age is
    // greater; one more nanosecond tips it over.
    clock.advance(45s);
    auto hit = cache.get("k");
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(*hit, project_target("one"));
    clock.advance(1ns);
    EXPECT_FALSE(cache.get("k").has_value());
    EXPECT_EQ(cache.size(), 0u);  // the expired entry is gone, not only hidden

    // A newer resolution replaces the entry and its age.
    cache.put("k", project_target("one"), cache.get("k").error());
    clock.advance(30s);
    // The miss comes from the absent key "x" because "k" is a hit here and has no error() to read.
    // A miss on another key serves as well, since it carries the cache's generation and nothing
    // about the key.
    cache.put("k", project_target("two"), cache.get("x").error());
    // Now 60 seconds after the first put but 30 after the second, so the entry survives only if
    // replacing it also renewed its time.
    clock.advance(30s);
    EXPECT_EQ(cache.get("k")->label, "two");

    // Unrecognized targets are never kept; a cache with TTL 0 keeps nothing.
    cache.put("u",
              {.label = "u", .project_name = {}, .issues = {}, .kind = TargetKind::Unrecognized},
              cache.get("u").error());
    EXPECT_FALSE(cache.get("u").has_value());
    ResolveCache off(0, clock);
    off.put("k", project_target("one"), off.get("k").error());
    EXPECT_TRUE(off.off());
    EXPECT_EQ(off.size(), 0u);
}

TEST(ResolveCache, AClearDropsResolutionsThatStartedBeforeIt) {
    util::ManualClock clock;
    ResolveCache cache(45, clock);
    cache.put("a", project_target("a"), cache.get("a").error());
    // Held across the clear: this miss says generation 0, while the cache is at 1 when the put
    // below arrives.
    const auto before = cache.get("b").error();
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    cache.put("b", project_target("stale"), before);
    EXPECT_FALSE(cache.get("b").has_value());
    cache.put("b", project_target("fresh"), cache.get("b").error());
    EXPECT_EQ(cache.get("b")->label, "fresh");
}

class ResolveCachedTest : public ::testing::Test, public kivo_test::FakeLinear {
protected:
    void push_issue(const std::string& identifier) {
        push_data({{"issue", {{"identifier", identifier}}}});
    }
    void push_no_projects() { push_data({{"projects", {{"nodes", json::array()}}}}); }
};

TEST_F(ResolveCachedTest, KeysAreTheUnwrappedTextWithCaseKept) {
    push_issue("ABC-12");
    auto first = resolve_issue_cached(client, "abc-12");
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(first->from_cache);
    EXPECT_EQ(first->target.issues.at(0).identifier, "ABC-12");

    // The link's address is trimmed after unwrapping, so all three spellings give the key
    // "abc-12", and no further answer is queued for them.
    for (const char* same : {" abc-12\t", "[the issue]( abc-12 )", "abc-12"}) {
        auto again = resolve_issue_cached(client, same);
        ASSERT_TRUE(again.has_value()) << same;
        EXPECT_TRUE(again->from_cache) << same;
        EXPECT_EQ(again->target, first->target) << same;
    }
    EXPECT_EQ(fake.request_count(), 1u);

    // The same issue in other letters is another key, which costs a second request.
    push_issue("ABC-12");
    auto upper = resolve_issue_cached(client, "ABC-12");
    ASSERT_TRUE(upper.has_value());
    EXPECT_FALSE(upper->from_cache);
    EXPECT_EQ(fake.request_count(), 2u);

    clock.advance(46s);
    push_issue("ABC-12");
    EXPECT_FALSE(resolve_issue_cached(client, "abc-12")->from_cache);
    EXPECT_EQ(fake.request_count(), 3u);
}

TEST_F(ResolveCachedTest, UnrecognizedAndFailedResolutionsAreNeverKept) {
    // The second round would report from_cache if the first had stored its empty result.
    for (int i = 0; i < 2; ++i) {
        push_no_projects();
        auto r = resolve_issue_cached(client, "nothing");
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->target.kind, TargetKind::Unrecognized);
        EXPECT_FALSE(r->from_cache);
    }
    EXPECT_EQ(fake.request_count(), 2u);

    push_data({{"issue", nullptr}});
    EXPECT_EQ(resolve_issue_cached(client, "ABC-404").error(),
              (IssueSourceError{IssueSourceError::Message{"linear: not found: ABC-404"}}));
    fake.push({.status = 429,
               .headers = {{"Retry-After", "3600"}},
               .body = "",
               .delay = {},
               .drop = FakeReply::Drop::None});
    EXPECT_EQ(resolve_issue_cached(client, "ABC-1").error(),
              (IssueSourceError{IssueSourceError::RateLimited{3480s}}));
    EXPECT_EQ(cache->size(), 0u);
}

TEST_F(ResolveCachedTest, AResolutionOverlappingAClearIsNotStored) {
    // The cache is emptied while the tracker is answering, as a state change elsewhere would.
    fake.set_handler([this](const kivo_test::RecordedRequest&) {
        // Runs between the get and the put of the resolution in progress, so the put arrives with
        // an outdated generation. The get has released the mutex by then, so clear can take it.
        cache->clear();
        return FakeReply::json(R"({"data":{"issue":{"identifier":"ABC-1"}}})");
    });
    ASSERT_TRUE(resolve_issue_cached(client, "ABC-1").has_value());
    EXPECT_EQ(cache->size(), 0u);
    // Misses again, and the handler clears once more during this request too.
    EXPECT_FALSE(resolve_issue_cached(client, "ABC-1")->from_cache);
    EXPECT_EQ(fake.request_count(), 2u);
}

class ResolveCacheOffTest : public ::testing::Test, public kivo_test::FakeLinear {
protected:
    // The 0 is the TTL, which turns the cache off.
    ResolveCacheOffTest() : kivo_test::FakeLinear(0) {}
};

TEST_F(ResolveCacheOffTest, TtlZeroResolvesEveryTime) {
    for (int i = 0; i < 3; ++i) {
        push_data({{"issue", {{"identifier", "ABC-1"}}}});
        EXPECT_FALSE(resolve_issue_cached(client, "ABC-1")->from_cache);
    }
    EXPECT_EQ(fake.request_count(), 3u);
    EXPECT_EQ(cache->size(), 0u);
}

}  // namespace
}  // namespace kivo_core::linear
