/*
 * Drives the /batches routes over HTTP against the fixture's server and checks the replies, the
 * stored registration and the slot's state. The usual path is start(), which puts a run into the
 * slot and has it show a plan, then register_batch(), which posts the run ids, then an approve,
 * stop or delete of that batch. Between requests the tests move the runs with drive(), which
 * decides what the next request finds. Where a reply is compared as text its key order counts too;
 * where it goes through body_of() only the content does.
 */
#include "daemon/api/routes_batch.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "daemon/api/routes_approval.h"
#include "daemon/goal/start.h"
#include "tests/support/db_probe.h"
#include "tests/support/goal_api.h"
#include "tests/support/log_capture.h"

namespace kivo_daemon::routes {
namespace {

using kivo_core::scheduler::GoalProgress;
using kivo_core::scheduler::PlanSummary;
using kivo_core::scheduler::Stage;
using kivo_test::exec_sql;

// A body that is not JSON gives a discarded value rather than an exception, so comparing it with
// an expected object fails as an ordinary expectation.
nlohmann::json body_of(const kivo_test::RawResponse& r) {
    return nlohmann::json::parse(r.body, nullptr, false);
}

// The same text serves as a run's models, as the batch's choice and as the expected value in
// replies, so the defaults of start() and register_batch() agree.
constexpr const char* kOpus = R"({"executor":{"provider":"claude","model":"opus"}})";

// The id in `done` is what sets one plan apart from another here: a run that showed "ENG-1" and
// then shows "ENG-9" has a changed plan, even though its stage is the same.
GoalProgress progress(Stage stage, std::string done = "ENG-1") {
    GoalProgress p;
    p.stage = stage;
    p.plan = PlanSummary{.waves = {}, .parked = {}, .done = {std::move(done)}, .max_wave = 1};
    return p;
}

// Adds the batch requests and the reads of stored and slot state to the goal fixture. Slot state
// is read under the slot's lock, because requests and run tasks work on it as well.
class BatchApi : public kivo_test::GoalApi {
  protected:
    // Starts run `run_id` of target "T-{run_id}" with `models` (none when null), then has it
    // publish `shown` when given.
    void start(const std::string& run_id, const char* models = kOpus,
               std::optional<GoalProgress> shown = progress(Stage::AwaitingApproval)) {
        // Each id gets its own target, so g-2 runs T-g-2; the listing and the resume queue entries
        // in the tests below name these targets again.
        dto::GoalRequestDto request{.target = "T-" + run_id, .autonomy = dto::Autonomy::safe};
        // The text has to be a valid models record: value() throws on one that does not parse.
        if (models) request.models = dto::GoalModelsDto::from_str(models).value();
        auto started = start_goal(*control_, request, run_id);
        // A failed assertion leaves only this helper, not the test that called it, so later
        // failures in that test may just follow from a run that never started.
        ASSERT_TRUE(started) << started.error().error;
        if (shown) drive(run_id, kivo_test::RunPublish{*shown});
    }

    kivo_test::RawResponse post(std::string_view target, std::string_view body) {
        auto r = kivo_test::raw_request(
            server_->port(), kivo_test::http_request(server_->port(), "POST", target, body,
                                                     {{"Content-Type", "application/json"}}));
        // An ASSERT cannot be used in a function that returns a value; a failed request is
        // recorded here and the caller goes on with an empty response.
        EXPECT_TRUE(r);
        return r ? *r : kivo_test::RawResponse{};
    }

    // The ids go out as given, in order and with repeats. Null models leave the key out of the
    // body, which is not the same as sending an empty object.
    kivo_test::RawResponse register_batch(const std::vector<std::string>& ids,
                                          const char* models = kOpus,
                                          std::string_view batch_id = "b-1") {
        nlohmann::json body{{"batch_id", batch_id}, {"run_ids", ids}};
        if (models) body["models"] = nlohmann::json::parse(models);
        return post("/batches", body.dump());
    }

    // An absent key and an empty stored text both read as "" here.
    std::string stored() { return control_->tables().meta_get("regression_batch").value_or(""); }

    // The runs the slot keeps as forgotten, with the times of their last reports.
    std::map<std::string, std::int64_t> forgotten() {
        // The lambda returns by value, so the caller gets a copy that can be examined after the
        // lock is released.
        return slot().with_lock([](GoalSlotState& s) { return s.forgotten; });
    }

    // Reads the approval's present value through a new subscription. at() throws for a run without
    // a handle, so this can be asked only about a run that is still live.
    bool approved(const std::string& run_id) {
        return slot().with_lock(
            [&](GoalSlotState& s) { return s.handles.at(run_id).approval.subscribe().get(); });
    }
};

TEST_F(BatchApi, RegistrationRefusalsComeInOrderAndStoreNothing) {
    start("g-1");
    start("g-plan", kOpus, progress(Stage::Planning));
    start("g-sonnet", R"({"executor":{"provider":"claude","model":"sonnet"}})");
    start("g-none", nullptr);
    struct Case {
        std::string body;
        unsigned status;
        std::string error;
    };
    // Several cases break more than one rule to fix the order of the checks: "B_1" with an empty
    // run_ids is answered for the id, and models are compared before plans are looked at. An empty
    // models object is not the same as none: g-none, started without models, is refused against
    // {}.
    const Case cases[] = {
        {R"({"batch_id":"B_1","run_ids":[]})", 422, "batch_id — только [a-z0-9-]"},
        {R"({"batch_id":"","run_ids":["g-1"]})", 422, "batch_id — только [a-z0-9-]"},
        {R"({"batch_id":"b-1","run_ids":[]})", 422, "run_ids пуст"},
        // A run that is not live is passed over here; the first mismatch of a live one counts.
        {fmt::format(R"({{"batch_id":"b-1","run_ids":["gone","g-1","g-sonnet","g-none"],
                          "models":{}}})",
                     kOpus),
         409, "g-sonnet: модели прогона не совпадают с выбором batch"},
        {R"({"batch_id":"b-1","run_ids":["g-1"]})", 409,
         "g-1: модели прогона не совпадают с выбором batch"},
        {R"({"batch_id":"b-1","run_ids":["g-none"],"models":{}})", 409,
         "g-none: модели прогона не совпадают с выбором batch"},
        {fmt::format(R"({{"batch_id":"b-1","run_ids":["g-1","g-plan"],"models":{}}})", kOpus), 409,
         "g-plan: план ещё не показан (не awaiting_approval)"},
        {fmt::format(R"({{"batch_id":"b-1","run_ids":["never","g-1"],"models":{}}})", kOpus), 409,
         "never: прогон не найден — план не показан"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = post("/batches", c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(body_of(r), nlohmann::json({{"error", c.error}}));
    }
    EXPECT_EQ(stored(), "");
    EXPECT_EQ(send("GET", "/batches").body, "[]");

    // g-1 is awaiting approval and its models match, so being disarmed is the one ground left for
    // refusing this registration.
    control_->tables().disarm_in_memory();
    auto disarmed = register_batch({"g-1"});
    EXPECT_EQ(disarmed.status, 409u);
    EXPECT_EQ(disarmed.body, R"({"error":"daemon disarmed — re-arm: POST /arm"})");
    EXPECT_EQ(send("POST", "/batches/b-1/approve").status, 409u);
}

TEST_F(BatchApi, RegistrationStoresTheConfirmationAndListsItsMembers) {
    start("g-1");
    start("g-2");
    auto r = register_batch({"g-1", "g-2", "g-1"});
    ASSERT_EQ(r.status, 200u) << r.body;
    // The prefix stops where the digest begins, as its value is not known to the test. The reply
    // has its keys sorted, while the stored text checked below starts with "version".
    EXPECT_TRUE(r.body.starts_with(R"({"batch_id":"b-1","members":[{"plan_digest":")")) << r.body;
    const auto reply = body_of(r);
    ASSERT_EQ(reply["members"].size(), 3u);  // a repeated id is two members
    EXPECT_EQ(reply["models"], nlohmann::json::parse(kOpus));
    EXPECT_EQ(reply["version"], 1);
    EXPECT_TRUE(stored().starts_with(R"({"version":1,"batch_id":"b-1","models":)")) << stored();
    EXPECT_EQ(load_regression_batch(control_->tables())->members.size(), 3u);

    auto listed = body_of(send("GET", "/batches"));
    EXPECT_EQ(listed["all_awaiting"], true);
    EXPECT_EQ(listed["batch_id"], "b-1");
    EXPECT_EQ(listed["models"], nlohmann::json::parse(kOpus));
    // Members are listed in the order they were registered, so index 1 is g-2; its digest must be
    // the one the registration replied with.
    EXPECT_EQ(listed["members"][1],
              nlohmann::json({{"approved", false},
                              {"plan_digest", reply["members"][1]["plan_digest"]},
                              {"run_id", "g-2"},
                              {"stage", "awaiting_approval"},
                              {"target", "T-g-2"}}));

    // No models on either side agree, and the later registration replaces the earlier one.
    start("g-none", nullptr);
    ASSERT_EQ(register_batch({"g-none"}, nullptr, "b-2").status, 200u);
    listed = body_of(send("GET", "/batches"));
    EXPECT_EQ(listed["batch_id"], "b-2");
    EXPECT_TRUE(listed["models"].is_null());

    // A run moving on and a run ending show in the listing.
    ASSERT_EQ(register_batch({"g-1", "g-2"}, kOpus, "b-3").status, 200u);
    drive("g-1", kivo_test::RunPublish{progress(Stage::Waves)});
    drive("g-2", kivo_test::RunEnd{});
    // The run's end is handled by its own task, so the listing is read only once the run has left
    // the live ones.
    ASSERT_TRUE(kivo_test::eventually([&] { return !live("g-2"); }));
    listed = body_of(send("GET", "/batches"));
    EXPECT_EQ(listed["all_awaiting"], false);
    // Waves is listed as "other". The ended g-2 keeps its place as the second member, but with
    // stage "gone" and no target.
    EXPECT_EQ(listed["members"][0]["stage"], "other");
    EXPECT_EQ(listed["members"][1]["stage"], "gone");
    EXPECT_EQ(listed["members"][1]["target"], "");
}

TEST_F(BatchApi, StoredValuesThatAreNotOneBatchReadAsNone) {
    const std::string cases[] = {
        "",
        "{",
        R"({"version":2,"batch_id":"b-1","models":null,"members":[]})",
        R"({"version":1,"batch_id":"B 1","models":null,"members":[]})",
        R"({"version":1,"batch_id":"b-1","members":[{"run_id":"g-1"}]})",
    };
    for (const std::string& value : cases) {
        SCOPED_TRACE(value);
        // Written straight into the store, past the checks of a registration. The values are, in
        // turn, empty, cut off, of another version, under a malformed batch id, and with a member
        // that has only its run id.
        ASSERT_TRUE(control_->tables().meta_set("regression_batch", value));
        EXPECT_FALSE(load_regression_batch(control_->tables()));
        EXPECT_EQ(send("GET", "/batches").body, "[]");
        EXPECT_EQ(send("POST", "/batches/b-1/stop").body,
                  R"({"error":"batch не зарегистрирован"})");
        EXPECT_EQ(stored(), value);  // nothing repaired
    }
    // Models may be missing, unknown keys are passed over.
    ASSERT_TRUE(control_->tables().meta_set(
        "regression_batch", R"({"version":1,"batch_id":"b-1","members":[],"extra":3})"));
    // With no members there is none that is not awaiting, so all_awaiting is true.
    auto listed = body_of(send("GET", "/batches"));
    EXPECT_EQ(listed, nlohmann::json::parse(
                          R"({"all_awaiting":true,"batch_id":"b-1","members":[],"models":null})"));
    // With a batch stored, another id is "не найден"; in the loop above, with no readable batch,
    // the answer was "не зарегистрирован".
    for (const char* route : {"/batches/b-2/approve", "/batches/b-2/stop"}) {
        EXPECT_EQ(post(route, "").body, R"({"error":"batch b-2 не найден"})");
    }
    // "b-10" begins with the stored "b-1", so this passes only if ids are compared whole.
    EXPECT_EQ(send("DELETE", "/batches/b-10").status, 404u);
}

TEST_F(BatchApi, ApprovalChecksEveryPlanFirstThenApprovesEachMember) {
    start("g-1");
    start("g-2");
    ASSERT_EQ(register_batch({"g-1", "g-2"}).status, 200u);

    // Same stage but another plan than the one registered. g-1, which comes first, is still
    // unchanged, so its staying unapproved below shows that no member is approved before all are
    // checked.
    drive("g-2", kivo_test::RunPublish{progress(Stage::AwaitingApproval, "ENG-9")});
    auto changed = send("POST", "/batches/b-1/approve");
    EXPECT_EQ(changed.status, 409u);
    EXPECT_THAT(body_of(changed)["error"].get<std::string>(),
                testing::AllOf(testing::StartsWith("набор изменён — нужно новое подтверждение: "),
                               testing::HasSubstr("g-2: план изменился")));
    EXPECT_FALSE(approved("g-1"));
    EXPECT_FALSE(approved("g-2"));

    drive("g-2", kivo_test::RunPublish{progress(Stage::Planning)});
    auto planning = body_of(send("POST", "/batches/b-1/approve"));
    EXPECT_EQ(planning["error"],
              "набор изменён — нужно новое подтверждение: g-2: план ещё не показан (не "
              "awaiting_approval)");

    // Showing the first plan again makes the set match its registration, so no new one is needed.
    // g-2 is then approved on its own, and the batch answers "deduped" for it yet still counts it:
    // approved is 2.
    drive("g-2", kivo_test::RunPublish{progress(Stage::AwaitingApproval)});
    ASSERT_TRUE(approve_run(control_->run_store(), slot(), "g-2"));
    auto r = send("POST", "/batches/b-1/approve");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"approved":2,"ok":true,"results":{"g-1":"approved","g-2":"deduped"}})");
    EXPECT_TRUE(approved("g-1"));
}

TEST_F(BatchApi, AMemberWhoseRunnerStoppedListeningIsReportedAndNotCounted) {
    start("g-1");
    start("g-2");
    ASSERT_EQ(register_batch({"g-1", "g-2"}).status, 200u);
    // g-1 stays in the batch with its plan unchanged, so the check of plans passes and the failure
    // comes only when the approval is sent. g-2 is still approved, and "ok" stays true with a
    // count of 1.
    drive("g-1", kivo_test::RunDropApproval{});
    EXPECT_EQ(
        send("POST", "/batches/b-1/approve").body,
        R"({"approved":1,"ok":true,"results":{"g-1":"error: прогон уже завершился","g-2":"approved"}})");
}

TEST_F(BatchApi, StopEndsEachLiveMemberAndKeepsTheRegistration) {
    start("g-1");
    start("g-2");
    ASSERT_EQ(register_batch({"g-1", "g-2"}).status, 200u);
    // Counted before the stop, because the two stopped members are expected to add two
    // notifications to whatever is already there.
    const std::size_t before = notifications().size();
    EXPECT_EQ(send("POST", "/batches/b-1/stop").body,
              R"({"ok":true,"results":{"g-1":"stopped","g-2":"stopped"}})");
    (void)notifications(before + 2);
    EXPECT_FALSE(live("g-1"));
    // The first stop took the runs out of the live ones, so repeating it is answered for each
    // member instead of failing, and the batch can still be found by its id.
    EXPECT_EQ(send("POST", "/batches/b-1/stop").body,
              R"({"ok":true,"results":{"g-1":"not-active","g-2":"not-active"}})");
    EXPECT_EQ(body_of(send("GET", "/batches"))["batch_id"], "b-1");
}

TEST_F(BatchApi, ForgetDropsEndedMembersKeepsLiveOnesAndTheBatch) {
    start("g-1");
    start("g-2");
    ASSERT_EQ(register_batch({"g-1", "g-2"}).status, 200u);
    drive("g-2", kivo_test::RunEnd{});
    // Both conditions matter: the run must no longer be live to be forgotten, and its row must be
    // stored for the later count of 0 to show a removal.
    ASSERT_TRUE(kivo_test::eventually([&] { return !live("g-2") && stored_rows("g-2") == 1; }));
    const std::optional<std::int64_t> reported_at = slot().get_run("g-2")->reported_at;
    ASSERT_TRUE(reported_at);
    auto r = send("DELETE", "/batches/b-1");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"ok":true,"results":{"g-1":"still-active","g-2":"forgotten"}})");
    EXPECT_EQ(stored_rows("g-2"), 0);
    EXPECT_FALSE(slot().get_run("g-2"));
    // Its work is a later run's to take over: the forgotten run stays known by its id, in its
    // place among the ended runs, by the time of its last report (which its task may still have
    // stamped after the read above, never later than the forget).
    const auto kept = forgotten();
    ASSERT_EQ(kept.size(), 1u);
    ASSERT_TRUE(kept.contains("g-2"));
    EXPECT_GE(kept.at("g-2"), *reported_at);
    EXPECT_LE(kept.at("g-2"), static_cast<std::int64_t>(std::time(nullptr)));
    EXPECT_TRUE(live("g-1"));
    // The registration goes even though g-1 was kept: the run carries on without its batch.
    EXPECT_EQ(stored(), "");
    EXPECT_EQ(send("GET", "/batches").body, "[]");
}

// A member waiting for the boot's restart, under a new id or its own, is kept as a live one is:
// forgotten, it would come back as its restart's predecessor.
TEST_F(BatchApi, ForgetKeepsMembersWaitingForTheirRestart) {
    start("g-1");
    start("g-2");
    ASSERT_EQ(register_batch({"g-1", "g-2"}).status, 200u);
    for (const char* id : {"g-1", "g-2"}) {
        drive(id, kivo_test::RunEnd{});
        // Once neither run is live and both are stored, only the resume queue can be the reason
        // for the "still-active" answers.
        ASSERT_TRUE(kivo_test::eventually([&] { return !live(id) && stored_rows(id) == 1; }));
    }
    // The queue is filled by hand with both kinds of restart: the entry for g-1 names it only in
    // resumed_from, and the one for g-2 carries it as its own run_id.
    slot().with_lock([](GoalSlotState& s) {
        s.resume_queue = {{.target = "T-g-1", .resumed_from = "g-1"},
                          {.run_id = "g-2", .target = "T-g-2"}};
    });
    auto r = send("DELETE", "/batches/b-1");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"ok":true,"results":{"g-1":"still-active","g-2":"still-active"}})");
    EXPECT_EQ(stored_rows("g-1"), 1);
    EXPECT_EQ(stored_rows("g-2"), 1);
    slot().with_lock([](GoalSlotState& s) { s.resume_queue.clear(); });
}

TEST_F(BatchApi, AForgetTheStoreRefusesIsReportedAndTheRunStaysListed) {
    start("g-1");
    start("g-2");
    ASSERT_EQ(register_batch({"g-1", "g-2"}).status, 200u);
    for (const char* id : {"g-1", "g-2"}) drive(id, kivo_test::RunEnd{});
    ASSERT_TRUE(kivo_test::eventually([&] {
        return !live("g-1") && !live("g-2") && stored_rows("g-1") == 1 && stored_rows("g-2") == 1;
    }));
    // The trigger makes the store refuse to delete g-1's row alone, so one request shows a failed
    // and a successful forget side by side.
    exec_sql(*db_,
             "CREATE TRIGGER keep_g1 BEFORE DELETE ON goal_runs WHEN old.run_id = 'g-1' "
             "BEGIN SELECT RAISE(ABORT, 'runs are kept'); END");
    kivo_test::LogCapture log;
    const auto results = body_of(send("DELETE", "/batches/b-1"))["results"];
    EXPECT_THAT(
        results["g-1"].get<std::string>(),
        testing::AllOf(testing::StartsWith("error: "), testing::HasSubstr("runs are kept")));
    EXPECT_EQ(results["g-2"], "forgotten");
    EXPECT_TRUE(slot().get_run("g-1"));
    EXPECT_EQ(stored_rows("g-1"), 1);
    // A run counts as forgotten only once its row is gone: g-1 keeps its row and its entry in the
    // run map, so it must not appear here.
    EXPECT_EQ(forgotten().count("g-1"), 0u);
    EXPECT_EQ(forgotten().count("g-2"), 1u);
    // Just the member that failed is logged, with its run id, so a single line is expected for the
    // two members.
    auto lines = log.lines_with("batch cleanup: forget_goal_run провалился");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], testing::HasSubstr("ERROR kivo_daemon::routes"));
    EXPECT_THAT(lines[0], testing::HasSubstr("run_id=g-1"));
}

}  // namespace
}  // namespace kivo_daemon::routes
