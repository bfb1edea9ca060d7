/*
 * Pins the digest text and hash, the walk over live runs, the difference text and the stored form
 * of a confirmation. small_plan() feeds the digest tests and is the default plan of the
 * ComputePlanDigest fixture, which puts handles into a real goal slot and keeps the sending ends
 * of their watches, so a test can move a run to another stage before it calls compute(). Expected
 * texts are written out literally, because stored confirmations depend on the exact bytes.
 */
#include "daemon/regression/batch.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/util/digest.h"
#include "core/util/json_record.h"
#include "core/util/json_write.h"
#include "core/util/watch.h"
#include "daemon/dto/goal_request.h"

namespace kivo_daemon::regression {

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the type's own
// namespace; inside the unnamed namespace below it would not be found and failures would lose the
// readable form.
void PrintTo(const BatchConfirmation& c, std::ostream* os) {
    *os << kivo_core::util::json::to_compact(c);
}

namespace {

namespace json = kivo_core::util::json;
namespace util = kivo_core::util;
using kivo_core::scheduler::GoalProgress;
using kivo_core::scheduler::PlanBucket;
using kivo_core::scheduler::PlanSummary;
using kivo_core::scheduler::Stage;
using kivo_core::scheduler::WaveItem;

// Two waves, one parked item, one issue done.
PlanSummary small_plan() {
    PlanSummary p;
    // Each item's `wave` equals its index in the outer list, and A-2 waits on A-1 from the wave
    // before. The parked item below carries -1, as it sits in no wave.
    p.waves = {{{.issue = "A-1", .repo = "repo-a", .bucket = PlanBucket::Ready, .wave = 0}},
               {{.issue = "A-2",
                 .repo = "repo-b",
                 .bucket = PlanBucket::AutoLater,
                 .wave = 1,
                 .waits_on = {"A-1"}}}};
    p.parked = {{.issue = "A-3",
                 .repo = "repo-a",
                 .bucket = PlanBucket::ExternalStuck,
                 .wave = -1,
                 .waits_on = {"X-9"}}};
    p.done = {"A-0"};
    p.max_wave = 1;
    return p;
}

TEST(PlanDigest, IsTheSha256OfTheSortedCompactPlanWithItsTarget) {
    constexpr std::string_view kJson =
        R"({"done":["A-0"],"max_wave":1,"parked":[{"bucket":"external_stuck","issue":"A-3",)"
        R"("repo":"repo-a","waits_on":["X-9"],"wave":-1}],"target":"Проект A","waves":[[)"
        R"({"bucket":"ready","issue":"A-1","repo":"repo-a","waits_on":[],"wave":0}],[)"
        R"({"bucket":"auto_later","issue":"A-2","repo":"repo-b","waits_on":["A-1"],"wave":1}]]})";
    EXPECT_EQ(plan_digest_json("Проект A", small_plan()), kJson);
    EXPECT_EQ(plan_digest("Проект A", small_plan()), util::sha256_hex(kJson));
    // The check above hashes both sides with the same function, so it would miss a change in
    // sha256_hex; this literal catches one.
    EXPECT_EQ(plan_digest("Проект A", small_plan()),
              "87f89d69c24cb7e099d18e79763df358fdfd25dc7d122e378bdc8ef6d3f6fa46");
    EXPECT_EQ(json::dump_compact(plan_items_to_json(small_plan().parked)),
              R"([{"bucket":"external_stuck","issue":"A-3","repo":"repo-a","waits_on":["X-9"],)"
              R"("wave":-1}])");
}

TEST(PlanDigest, AnyChangedFieldOrderOrTargetChangesItAnEqualPlanKeepsIt) {
    PlanSummary base = small_plan();
    // Gives wave 0 a second item and that item two waits_on entries, so the cases below have
    // something to swap and a second entry to change. The extra done issue serves the same
    // purpose.
    base.waves[0].push_back(
        {.issue = "A-4", .repo = "repo-c", .wave = 0, .waits_on = {"Z-1", "Z-2"}});
    base.done.push_back("A-5");
    const std::string digest = plan_digest("T", base);
    // A copy gives the same digest: it depends on values, not on the object.
    EXPECT_EQ(plan_digest("T", PlanSummary(base)), digest);
    EXPECT_EQ(digest.size(), 64u);

    struct Case {
        std::string name;
        std::function<void(PlanSummary&, std::string&)> change;
    };
    // Each case changes one thing. "wave" sets only the item's own field to 2, leaving its place
    // in the list and max_wave = 1 alone, so it proves that the field itself is hashed. "target"
    // adds a trailing space, which shows that the target isn't trimmed.
    const std::vector<Case> cases = {
        {"bucket",
         [](PlanSummary& p, std::string&) { p.waves[0][0].bucket = PlanBucket::Skipped; }},
        {"issue", [](PlanSummary& p, std::string&) { p.waves[0][0].issue = "A-9"; }},
        {"repo", [](PlanSummary& p, std::string&) { p.waves[0][0].repo = "repo-z"; }},
        {"wave", [](PlanSummary& p, std::string&) { p.waves[1][0].wave = 2; }},
        {"waits_on entry", [](PlanSummary& p, std::string&) { p.waves[0][1].waits_on[1] = "Z-3"; }},
        {"parked item", [](PlanSummary& p, std::string&) { p.parked[0].waits_on.clear(); }},
        {"item order",
         [](PlanSummary& p, std::string&) { std::swap(p.waves[0][0], p.waves[0][1]); }},
        {"done order", [](PlanSummary& p, std::string&) { std::swap(p.done[0], p.done[1]); }},
        {"max_wave", [](PlanSummary& p, std::string&) { p.max_wave = -1; }},
        {"target", [](PlanSummary&, std::string& t) { t = "T "; }},
    };
    for (const Case& c : cases) {
        // A new copy for each case, so that changes don't add up and hide a field that isn't
        // hashed.
        PlanSummary plan = base;
        std::string target = "T";
        c.change(plan, target);
        EXPECT_NE(plan_digest(target, plan), digest) << c.name;
    }
}

// A goal slot with live runs whose status watches the test publishes on.
class ComputePlanDigest : public ::testing::Test {
  protected:
    // Adds live run `run_id` with target "target of {run_id}" that shows `stage` and `plan`.
    void live(const std::string& run_id, Stage stage, PlanSummary plan = small_plan()) {
        // The receiving end moves into the handle, where compute_plan_digest reads it; the sending
        // end stays with the test.
        auto [tx, rx] = util::watch(GoalProgress{});
        GoalHandle h;
        h.run_id = run_id;
        h.target = "target of " + run_id;
        h.status = std::move(rx);
        slot_.with_lock([&](GoalSlotState& s) { s.handles.emplace(run_id, std::move(h)); });
        // Must come before publish(), which looks the sender up with at() and would throw for an
        // unknown run.
        senders_.emplace(run_id, std::move(tx));
        publish(run_id, stage, std::move(plan));
    }
    // Replaces the whole progress value: a call without `plan` puts small_plan() back and doesn't
    // keep the plan sent earlier.
    void publish(const std::string& run_id, Stage stage, PlanSummary plan = small_plan()) {
        GoalProgress p;
        p.stage = stage;
        p.plan = std::move(plan);
        senders_.at(run_id).send(std::move(p));
    }
    std::expected<std::vector<BatchMember>, std::string> compute(std::vector<std::string> ids) {
        auto out = compute_plan_digest(slot_, ids);
        // The lock is free again: another thread gets it.
        bool taken = false;
        // Were the lock still held, join() would hang here and the expectation below would not be
        // reached. join() also orders the write to `taken` before the read, so a plain bool is
        // enough.
        std::thread([&] { taken = slot_.with_lock([](GoalSlotState&) { return true; }); }).join();
        EXPECT_TRUE(taken);
        return out;
    }

    GoalSlot slot_;
    std::map<std::string, util::WatchSender<GoalProgress>> senders_;
};

TEST_F(ComputePlanDigest, GivesOneMemberPerRunInOrderFromTheLatestPublishedPlan) {
    // An empty done list makes run-b's plan differ from run-a's, so mixed-up plans would show in
    // the digests.
    PlanSummary other = small_plan();
    other.done.clear();
    live("run-b", Stage::Planning, other);
    live("run-a", Stage::AwaitingApproval);
    publish("run-b", Stage::AwaitingApproval, other);  // read at once, never waited for

    // The ids are asked for in reverse alphabetical order, so a result in the order of a sorted
    // map would fail.
    auto members = compute({"run-b", "run-a"});
    ASSERT_TRUE(members.has_value()) << members.error();
    EXPECT_EQ(
        *members,
        (std::vector<BatchMember>{
            {.run_id = "run-b", .plan_digest = plan_digest("target of run-b", other)},
            {.run_id = "run-a", .plan_digest = plan_digest("target of run-a", small_plan())}}));
    EXPECT_EQ(compute({}), std::vector<BatchMember>{});
}

TEST_F(ComputePlanDigest, FailsOnTheFirstRunThatIsNotLiveOrNotAwaitingApproval) {
    live("run-a", Stage::AwaitingApproval);
    live("run-p", Stage::Planning);
    live("run-w", Stage::AwaitingApproval);
    // run-w did await approval but has moved on, so its earlier plan no longer counts.
    publish("run-w", Stage::Waves);

    // In the case with three ids run-a passes, run-p ends the walk and run-x is not looked up, so
    // only run-p's text comes back. "RUN-A" shows that ids match by exact case.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"run-p"}, "run-p: план ещё не показан (не awaiting_approval)"},
        {{"run-w"}, "run-w: план ещё не показан (не awaiting_approval)"},
        {{"run-x"}, "run-x: прогон не найден — план не показан"},
        {{"run-a", "run-x"}, "run-x: прогон не найден — план не показан"},
        {{"run-a", "run-p", "run-x"}, "run-p: план ещё не показан (не awaiting_approval)"},
        {{"RUN-A"}, "RUN-A: прогон не найден — план не показан"},
    };
    for (const auto& [ids, text] : cases) {
        EXPECT_EQ(compute(ids), std::unexpected(text)) << ids.back();
    }
}

TEST(BatchMembersDiff, ListsVanishedChangedThenUnconfirmedRuns) {
    // Against b, c, d below, a has vanished, b differs only in the case of one letter ("d-b" and
    // "d-B"), c matches and adds no text, and d is new.
    const std::vector<BatchMember> confirmed = {{"a", "d-a"}, {"b", "d-b"}, {"c", "d-c"}};
    EXPECT_EQ(batch_members_diff(
                  confirmed, std::vector<BatchMember>{{"b", "d-B"}, {"c", "d-c"}, {"d", "d-d"}}),
              "набор изменён — нужно новое подтверждение: a: прогон исчез; b: план изменился; "
              "d: не входит в подтверждённый набор");
    // The same three pairs in another order count as no difference.
    EXPECT_EQ(batch_members_diff(
                  confirmed, std::vector<BatchMember>{{"c", "d-c"}, {"a", "d-a"}, {"b", "d-b"}}),
              std::nullopt);
    EXPECT_EQ(batch_members_diff({}, {}), std::nullopt);
}

TEST(BatchConfirmation, StoredFormIsDeclarationOrderAndTheValueFormIsSorted) {
    dto::GoalModelsDto models{.executor = dto::ModelSlotDto{.provider = "claude", .model = "opus"}};
    BatchConfirmation c{.version = 1,
                        .batch_id = "smoke-3",
                        .models = models.to_value(),
                        .members = {{.run_id = "r1", .plan_digest = "d1"}}};
    const std::string stored = json::to_compact(c);
    // The outer fields follow the declaration, but `models` is already a json value, so its keys
    // are sorted: "model" comes before "provider" although the slot above names the provider
    // first.
    EXPECT_EQ(stored, R"({"version":1,"batch_id":"smoke-3","models":{"executor":{"model":"opus",)"
                      R"("provider":"claude"}},"members":[{"run_id":"r1","plan_digest":"d1"}]})");
    EXPECT_EQ(parse_batch_confirmation(stored), c);

    // Null models are written out as null, not left out, though the reader accepts both.
    c.models = nullptr;
    EXPECT_EQ(json::to_compact(c),
              R"({"version":1,"batch_id":"smoke-3","models":null,"members":[{"run_id":"r1",)"
              R"("plan_digest":"d1"}]})");
    // Going through a json value sorts the members' keys as well, so this text differs from the
    // stored one while holding the same data.
    EXPECT_EQ(json::dump_compact(json::to_value(c)),
              R"({"batch_id":"smoke-3","members":[{"plan_digest":"d1","run_id":"r1"}],)"
              R"("models":null,"version":1})");
}

TEST(BatchConfirmation, ReadingRules) {
    const BatchConfirmation plain{.version = 1,
                                  .batch_id = "b-1",
                                  .models = nullptr,
                                  .members = {{.run_id = "r1", .plan_digest = "d1"}}};
    BatchConfirmation with_models = plain;
    with_models.models = {{"judge", {{"model", "m"}, {"provider", ""}}}};
    // The first two inputs, an object with shuffled and unknown keys and a bare array, must read
    // as the same value. Error positions count from 1 and are part of the expected text: for the
    // member ["r1"] column 47 is the bracket that closes it, and for the repeated version column
    // 23 is the colon after the second key.
    const std::vector<std::pair<std::string, std::expected<BatchConfirmation, std::string>>> cases =
        {
            {R"({"members":[{"plan_digest":"d1","run_id":"r1","x":0}],"batch_id":"b-1",)"
             R"("version":1,"extra":[1]})",
             plain},
            {R"([1,"b-1",null,[["r1","d1"]]])", plain},
            {R"({"version":1,"batch_id":"b-1","models":{"judge":{"model":"m","provider":""}},)"
             R"("members":[["r1","d1"]]})",
             with_models},
            {R"({"version":2,"batch_id":"b-1","members":[]})",
             std::unexpected("batch confirmation version 2 не поддерживается (ожидалась 1)")},
            {R"({"version":1,"batch_id":"b\u0001 1","members":[]})",
             std::unexpected(R"(batch_id "b\u{1} 1" — только [a-z0-9-])")},
            {R"({"version":2,"batch_id":"B","members":[]})",
             std::unexpected("batch confirmation version 2 не поддерживается (ожидалась 1)")},
            {R"({"version":1,"batch_id":"b-1","members":[["r1"]]})",
             std::unexpected("batch confirmation: invalid length 1, expected struct BatchMember "
                             "with 2 elements at line 1 column 47")},
            {R"({"version":1,"version":1,"batch_id":"b-1","members":[]})",
             std::unexpected("batch confirmation: duplicate field `version` at line 1 column 23")},
            {R"({"version":1,"batch_id":"b-1"})",
             std::unexpected("batch confirmation: missing field `members` at line 1 column 30")},
            {R"([1,"b-1",null])",
             std::unexpected("batch confirmation: invalid length 3, expected struct "
                             "BatchConfirmation with 4 elements at line 1 column 14")},
            {R"("b-1")",
             std::unexpected("batch confirmation: invalid type: string \"b-1\", expected struct "
                             "BatchConfirmation at line 1 column 5")},
            {R"({"version":1,)", std::unexpected("batch confirmation: EOF while parsing an object "
                                                 "at line 1 column 13")},
        };
    // Both sides as text, so that a failure shows what was read.
    auto shown = [](const std::expected<BatchConfirmation, std::string>& r) {
        // The "read " prefix keeps a successful result from being equal to an error text.
        return r ? "read " + json::to_compact(*r) : r.error();
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(shown(parse_batch_confirmation(text)), shown(want)) << text;
    }
}

}  // namespace
}  // namespace kivo_daemon::regression
