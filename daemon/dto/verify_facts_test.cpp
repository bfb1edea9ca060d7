/*
 * Checks how the verification records are written to JSON and which inputs their readers refuse.
 * Records go out in two forms: `to_compact` keeps the declared field order, while `to_value`
 * followed by `dump_compact` sorts the keys. Texts go in through `from_text`, and `message_of`
 * reduces a read to its error message so that refusals can be compared as whole strings.
 */
#include "daemon/dto/verify_facts.h"

#include <gtest/gtest.h>

#include <string>

#include "core/util/json_write.h"

namespace kivo_daemon::dto {
namespace {

namespace json = kivo_core::util::json;

// Gives the error message of reading `text` as a T, or an empty string when the read succeeds. The
// type must be named at the call, since it can't be deduced from the text.
template <class T>
std::string message_of(std::string_view text) {
    auto got = json::from_text<T>(text);
    return got ? std::string() : got.error().message;
}

TEST(VerifyAttemptDto, WritesRepairLinksOnlyWhenSet) {
    const VerifyAttemptDto plain{.issue = "A-1", .sweep = 1, .wave = 2, .attempt = 3,
                                 .verdict = "pass", .reason = "ok", .at = -5};
    EXPECT_EQ(json::to_compact(plain),
              R"({"issue":"A-1","sweep":1,"wave":2,"attempt":3,"verdict":"pass","reason":"ok","at":-5})");
    // Starts from the plain attempt, so the two repair links are the sole difference between the
    // two outputs.
    VerifyAttemptDto repair = plain;
    repair.source_issue = "A-1";
    repair.repair_issue = "A-7";
    EXPECT_EQ(json::dump_compact(json::to_value(repair)),
              R"({"at":-5,"attempt":3,"issue":"A-1","reason":"ok","repair_issue":"A-7",)"
              R"("source_issue":"A-1","sweep":1,"verdict":"pass","wave":2})");
    // A null link reads as absent, keys may come in any order and the unknown "x" is skipped, so
    // the result equals `plain`.
    auto back = json::from_text<VerifyAttemptDto>(
        R"({"source_issue":null,"at":-5,"reason":"ok","verdict":"pass","attempt":3,"wave":2,)"
        R"("sweep":1,"issue":"A-1","x":{}})");
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, plain);
}

TEST(VerifyAttemptDto, ReadRulesOfTheNestedRecords) {
    constexpr const char* attempt_tail = R"("verdict":"fail","reason":"r","at":0})";
    // Builds an attempt around the given number fields; the other required keys are present, so an
    // error can come from the numbers alone.
    const auto attempt = [&](std::string numbers) {
        return R"({"issue":"A",)" + numbers + "," + attempt_tail;
    };
    EXPECT_EQ(message_of<VerifyAttemptDto>(attempt(R"("sweep":-1,"wave":1,"attempt":1)")),
              "invalid value: integer `-1`, expected u32");
    // 4294967296 is 2^32, one above the largest u32. The value must be refused, not wrapped to 0.
    EXPECT_EQ(message_of<VerifyAttemptDto>(attempt(R"("sweep":1,"wave":4294967296,"attempt":1)")),
              "invalid value: integer `4294967296`, expected u32");
    // A whole number written as 1.0 is still a floating point token and is refused by type.
    EXPECT_EQ(message_of<VerifyAttemptDto>(attempt(R"("sweep":1,"wave":1,"attempt":1.0)")),
              "invalid type: floating point `1.0`, expected u32");
    EXPECT_EQ(message_of<VerifyAttemptDto>(attempt(R"("sweep":1,"wave":1)")),
              "missing field `attempt`");
    EXPECT_EQ(message_of<GoalIssueFactDto>(R"({"identifier":"A","status":"Done"})"),
              "missing field `title`");

    EXPECT_EQ(message_of<ProofIssueFactDto>(R"({"issue":"A","profile":"full"})"),
              "missing field `cache`");
    auto fact = json::from_text<ProofIssueFactDto>(R"({"issue":"A","profile":"full","cache":"hit:x"})");
    ASSERT_TRUE(fact);
    EXPECT_FALSE(fact->full_run_reason);

    // A null duration means a stage that is still open. Writing it back drops the key, so null and
    // a missing key end in the same text.
    auto open = json::from_text<ProofPhaseTimingDto>(
        R"({"issue":"A","phase":"verify","attempt":1,"started_at":-3,"duration_ms":null})");
    ASSERT_TRUE(open) << open.error().text();
    EXPECT_FALSE(open->duration_ms);
    EXPECT_EQ(json::to_compact(*open), R"({"issue":"A","phase":"verify","attempt":1,"started_at":-3})");
    EXPECT_EQ(message_of<ProofPhaseTimingDto>(
                  R"({"issue":"A","phase":"p","attempt":1,"started_at":0,"duration_ms":-1})"),
              "invalid value: integer `-1`, expected u64");

    // Either list, or both, may be missing; each text must equal the default record.
    for (const char* empty : {"{}", R"({"phases":[]})", R"({"issues":[],"phases":[]})"}) {
        auto proof = json::from_text<ProofTelemetryDto>(empty);
        ASSERT_TRUE(proof) << empty;
        EXPECT_EQ(*proof, ProofTelemetryDto{}) << empty;
    }
    EXPECT_EQ(json::to_compact(ProofTelemetryDto{}), R"({"phases":[],"issues":[]})");
    // The default covers a missing key but not an explicit null.
    EXPECT_EQ(message_of<ProofTelemetryDto>(R"({"issues":null})"),
              "invalid type: null, expected a sequence");
    // An array in place of a record is refused, even though it stands where an element of `phases`
    // belongs.
    EXPECT_EQ(message_of<ProofTelemetryDto>(R"({"phases":[[]]})"),
              "invalid type: sequence, expected struct ProofPhaseTimingDto");
}

}  // namespace
}  // namespace kivo_daemon::dto
