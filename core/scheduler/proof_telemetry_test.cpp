/*
 * Checks the telemetry writers through a table of cases: each starts from given rows, makes one
 * writer call and compares the whole list, so an unwanted change to another issue's row or to the
 * order fails too.
 */
#include "core/scheduler/proof_telemetry.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kivo_core::scheduler {
namespace {

using Facts = std::vector<ProofIssueFact>;

struct TelemetryCase {
    std::string name;
    Facts before;
    // Makes the single call under test on the list it is given; the captured state is empty, so
    // cases cannot influence each other.
    std::function<void(Facts&)> act;
    Facts after;
};

TEST(ProofTelemetry, ProfileAndCacheStatusWriters) {
    // The last case starts with two rows for A-1, which record_proof_profile would not produce
    // itself, since it reuses a row it finds. It pins down that the search stops at the first
    // match.
    const std::vector<TelemetryCase> cases = {
        {"first profile appends a row with no cache status yet",
         {},
         [](Facts& t) { record_proof_profile(t, "A-1", "full", "код изменён"); },
         {{"A-1", "full", "not_applicable", "код изменён"}}},
        {"second profile keeps one row, takes the new profile and resets the cache",
         {{"B-0", "contract", "hit:x", "r0"}, {"A-1", "full", "miss:abc", "r1"}},
         [](Facts& t) { record_proof_profile(t, "A-1", "docs-content", "только документы"); },
         {{"B-0", "contract", "hit:x", "r0"},
          {"A-1", "docs-content", "not_applicable", "только документы"}}},
        {"cache status lands on the issue's row and replaces an earlier one",
         {{"B-0", "contract", "not_applicable", "r0"}, {"A-1", "full", "miss:abc", "r1"}},
         [](Facts& t) { set_proof_cache_status(t, "A-1", "hit:def"); },
         {{"B-0", "contract", "not_applicable", "r0"}, {"A-1", "full", "hit:def", "r1"}}},
        {"cache status of an issue without a row changes nothing",
         {{"B-0", "contract", "not_applicable", "r0"}},
         [](Facts& t) { set_proof_cache_status(t, "A-1", "bypass:publish: rate"); },
         {{"B-0", "contract", "not_applicable", "r0"}}},
        {"cache status goes to the first row of the issue only",
         {{"A-1", "full", "not_applicable", "r1"}, {"A-1", "contract", "not_applicable", "r2"}},
         [](Facts& t) { set_proof_cache_status(t, "A-1", "miss:1"); },
         {{"A-1", "full", "miss:1", "r1"}, {"A-1", "contract", "not_applicable", "r2"}}},
    };
    for (const auto& c : cases) {
        // Names the case in a failure message, as all cases share one EXPECT_EQ.
        SCOPED_TRACE(c.name);
        // The table is const, so the writer works on a copy.
        Facts telemetry = c.before;
        c.act(telemetry);
        EXPECT_EQ(telemetry, c.after);
    }
}

}  // namespace
}  // namespace kivo_core::scheduler
