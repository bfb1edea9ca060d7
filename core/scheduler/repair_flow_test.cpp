/*
 * Runs planning sweeps against a fake tracker, a scripted orchestrator and a real store, and
 * checks which repairs get linked, created, journalled and planned. A test fills the tracker map
 * and the `creators` script, marks sources in rework_set and calls sweep(), which plays
 * orchestrator operations through handle() until planning returns. The outcome is then read from
 * the records, the progress, the journal rows and the tracker requests. Journal rows, spawns and
 * requests add up over a whole test, so a second sweep is judged against the total.
 */
#include "core/scheduler/repair_flow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/orchestrator/orchestrator.h"
#include "core/scheduler/journal.h"
#include "core/scheduler/planning.h"
#include "core/store/gate_store.h"
#include "core/util/clock.h"
#include "core/util/json_write.h"
#include "tests/support/fake_linear.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scripted_orchestrator.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::scheduler {
namespace {

using namespace std::chrono_literals;
using orchestrator::SessionState;
using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Not;
using testing::Pair;

// This daemon never merged A-1: its repair key names no release.
constexpr std::string_view kRepairKey = "kivo-repair:local:A-1";
// The run's prefix, the source and a fixed suffix. It holds no attempt number, which is why
// ARetryReadsOnlyTheNewCreatorsAnswer can meet an older answer under it.
constexpr std::string_view kCreatorKey = "goal-1:A-1:repair-create";
// In the form handle() records events: session key, stage, text.
const std::string kCreateEvent =
    "goal-1:A-1 | repair-create | Released + verify FAIL — создаю связанную repair-задачу";
// In the form journal() prints rows: decision, issue, request id, why.
const std::string kIntentRow =
    "repair-intent|A-1|kivo-repair:local:A-1|{\"source_issue\":\"A-1\",\"status\":\"pending\"}";

// Doubled braces are fmt's escape for literal ones, so "A-9" ends in {"repair_issue":"A-9"}.
std::string created_row(std::string_view repair) {
    return fmt::format("repair-created|A-1|{}|{{\"repair_issue\":\"{}\"}}", kRepairKey, repair);
}

// Issue and request id are empty, hence the three bars in a row: the failure is journalled as
// plain text, and the source is named inside that text.
std::string failed_row(std::string_view reason) {
    return fmt::format("repair-create-failed|||A-1: repair-задача не создана — {}; нужен оператор",
                       reason);
}

// Counts as released through its state name: the tests that change just that to "Done" or "In
// Progress" get no repair for it. The "site" label leads to site-repo through the environment set
// in the fixture, and `blocks` is left empty, so rediscovery has nothing to try unless a test
// fills it.
linear::LinearIssue released_source() {
    linear::LinearIssue i;
    i.identifier = "A-1";
    i.title = "Поправить оплату";
    i.state_type = "completed";
    i.state_name = "Released";
    i.labels = {"site"};
    i.project_name = "Оплата";
    return i;
}

// A tracker issue node as the fake answers it.
nlohmann::json node(std::string id, std::string title) {
    return {{"identifier", std::move(id)},
            {"title", std::move(title)},
            {"state", {{"name", "Todo"}, {"type", "unstarted"}}},
            {"labels", {{"nodes", {{{"name", "site"}}}}}}};
}

// What one creator session does: stores `answer` as its result and ends in `end`, or hangs.
struct Creator {
    // Without a value no result event is stored, which is different from an answer that holds no
    // receipt.
    std::optional<std::string> answer{};
    SessionState end = SessionState::done;
    // The session is left running, and `answer` and `end` are then ignored.
    bool hang = false;
};

// The planning steps with the rest of a sweep never reached.
class Steps final : public PlanningSteps {
  public:
    using PlanningSteps::PlanningSteps;
    std::expected<std::vector<WaveResult>, SchedulerError> run_wave(RunnerState&,
                                                                    const SweepPlan&) override {
        return std::vector<WaveResult>{};
    }
    void close_executor_phase(RunnerState&, const WaveResult&) override {}
    std::expected<void, SchedulerError> run_pipeline(RunnerState&, const WaveResult&) override {
        return {};
    }
};

// Planning sweeps over a loopback tracker, the scripted orchestrator and a real run store.
// The test thread plays the orchestrator and the creator agents.
class RepairFlowTest : public testing::Test {
  protected:
    RepairFlowTest() {
        // Maps the label "site" to a repository name; a source with no mapped label fails before a
        // session is spawned.
        env.set("KIVO_PRODUCT_REPOS", "site=site-repo");
        env.set("KIVO_REPO_BASE", dir / "repos");
        context.store =
            store::RunStore::create(store::SqliteGateStore::open(dir / "core.db").value()).value();
        kivo_test::wire_scripted_run(context, orch, clock, stop.get_token(), "goal-1");
        // Answers by the "id" variable of the request. An identifier missing from the map gets a
        // null issue, which the code under test sees as a failed resolve ("linear: not found:
        // A-404"), not as an empty answer.
        linear.fake.set_handler([this](const kivo_test::RecordedRequest& request) {
            const auto body = nlohmann::json::parse(request.body);
            const std::string id = body.at("variables").value("id", std::string());
            // Both this handler and put_issue() touch the map, so both take the mutex.
            std::lock_guard lock(tracker_mutex);
            const auto found = tracker.find(id);
            nlohmann::json issue = found == tracker.end() ? nlohmann::json(nullptr) : found->second;
            return kivo_test::FakeReply::json(
                util::json::dump_compact(nlohmann::json{{"data", {{"issue", issue}}}}));
        });
    }

    // A "merge-ff" row of `issue` with `commit`, journalled by run `run_id`.
    void merged(std::string run_id, std::string issue, std::string commit) {
        // `run_id` is free to choose, because the repair key looks for merges of any run; of these
        // fields it depends on the commit alone.
        const std::string why = util::json::dump_compact(nlohmann::json{
            {"repo", "site-repo"}, {"branch", "kivo/x"}, {"base", "main"}, {"commit", commit}});
        ASSERT_TRUE(context.store->insert_action(
            run_id, store::ActionRow{"1700000000", "", std::move(issue), "", "merge-ff", why, ""}));
    }

    void put_issue(std::string id, std::string title) {
        std::lock_guard lock(tracker_mutex);
        // Replaces an entry that exists, which is how a test renames an issue between sweeps.
        tracker[id] = node(id, std::move(title));
    }

    // One planning sweep over `issues`; the listed identifiers it planned.
    std::vector<std::string> sweep(std::vector<linear::LinearIssue> issues) {
        // The plan call and the operations it waits for run side by side: planning asks for a
        // creator session, handle() answers, and planning goes on.
        const auto planned = kivo_test::play_orchestrator(
            orch, [this, issues = std::move(issues)] { return steps.plan(run, issues); },
            [this](orchestrator::OrchestratorOp& op) { handle(op); },
            [this] {
                // A hanging creator would keep the sweep waiting for ever on a manual clock, so
                // time is pushed on by 120 s a turn until the wait runs out. For the other
                // creators this callback leaves the clock alone.
                if (hanging) orch.advance(clock, 120s);
            });
        EXPECT_TRUE(planned);
        std::vector<std::string> listed;
        // Read from the progress after planning, so the list includes repairs that were appended
        // to the issues passed in.
        for (const IssueFact& fact : progress.issues) listed.push_back(fact.identifier);
        return listed;
    }

    // Events and spawns are recorded; other operations are dropped. A spawn is also acted out at
    // once, so by the time this returns the session has its final state, unless it hangs.
    void handle(orchestrator::OrchestratorOp& op) {
        if (auto* record = std::get_if<orchestrator::RecordEventOp>(&op)) {
            events.push_back(record->key + " | " + record->event.value("stage", std::string("-")) +
                             " | " + record->event.at("text").get<std::string>());
            return;
        }
        auto* spawn = std::get_if<orchestrator::SpawnOp>(&op);
        if (!spawn) return;
        const std::string& key = spawn->spec.key;
        spawns.push_back(key + " | " + spawn->repo.value_or("") + " | " +
                         spawn->issue.value_or(""));
        prompts.push_back(spawn->spec.prompt);
        const std::size_t n = spawned++;
        // Scripts are matched by the number of spawns since the test began, not since the sweep
        // began. A spawn beyond the script gets the default: a session that ends as done without
        // an answer.
        const Creator creator = n < creators.size() ? creators[n] : Creator{};
        if (creator.hang) {
            // Returns before an answer is stored, and makes sweep() start moving the clock.
            hanging = true;
            orch.set_session(key, ++gen, SessionState::running);
            return;
        }
        // The answer goes into the store before the session is reported as ended. In the other
        // order, planning could look for the result too early and report a missing receipt.
        if (creator.answer) {
            EXPECT_TRUE(context.store->insert_stream_event(
                context.run_id, key, kivo_test::result_event(*creator.answer)));
        }
        orch.set_session(key, ++gen, creator.end);
    }

    // Rows of the fixture's own run alone. Merges and links that a test stores under "goal-0" or
    // "goal-5" don't show up here.
    std::vector<std::string> journal() const {
        std::vector<std::string> out;
        for (const auto& row : context.store->load_actions(context.run_id).value()) {
            out.push_back(row.decision + "|" + row.issue + "|" + row.request_id + "|" + row.why);
        }
        return out;
    }

    // Covers the whole test, in the order of the requests. An exact match on it therefore proves
    // which issues were not asked for as well.
    std::vector<std::string> requested_ids() const {
        std::vector<std::string> ids;
        for (const auto& request : linear.fake.requests()) {
            ids.push_back(
                nlohmann::json::parse(request.body).at("variables").value("id", std::string()));
        }
        return ids;
    }

    // Members are built from top to bottom and destroyed in reverse. `run` keeps references to the
    // context, client, board and progress, so it stands below them, and the context drops its
    // store before `dir` goes away.
    kivo_test::ScopedEnv env;
    kivo_test::TempDir dir;
    util::ManualClock clock;
    std::stop_source stop;
    kivo_test::ScriptedOrchestrator orch;
    kivo_test::FakeLinear linear;
    VerifyBoard board{"goal-1", std::nullopt, linear.client};
    GoalProgress progress;
    RunnerContext context;
    ProbeRepos repos;
    Steps steps{repos};
    RunnerState run{
        .context = context, .client = linear.client, .board = board, .progress = progress};

    std::mutex tracker_mutex;
    std::map<std::string, nlohmann::json> tracker;
    // One entry per spawn, in spawn order; see handle() for what happens when it runs short.
    std::vector<Creator> creators;
    std::vector<std::string> events;
    std::vector<std::string> spawns;
    std::vector<std::string> prompts;
    // Not reset by sweep(), so it is also the index of the next script to be used.
    std::size_t spawned = 0;
    bool hanging = false;
    std::uint64_t gen = 0;
};

// Follows the full path: A-1 is released and in rework_set, the creator answers A-9, the title
// fits, and A-9 joins the plan in the same sweep.
TEST_F(RepairFlowTest, AReleasedSourceThatFailedVerificationGetsOneCreatedRepairInEveryPlan) {
    put_issue("A-9", "Repair A-1: Поправить оплату");
    // Prose in front of the receipt is allowed, since the parser takes the span from the first "{"
    // to the last "}".
    creators = {{.answer = "Нашёл и связал задачу.\n{\"repair_issue\":\"A-9\"}"}};
    run.records.rework_set.insert("A-1");

    EXPECT_THAT(sweep({released_source()}), ElementsAre("A-1", "A-9"));
    EXPECT_THAT(spawns, ElementsAre(std::string(kCreatorKey) + " | site-repo | A-1"));
    ASSERT_EQ(prompts.size(), 1u);
    // Just the start is compared, so text that follows the creator's own prompt in the spawn does
    // not matter here.
    EXPECT_TRUE(prompts[0].starts_with(repair_create_prompt(released_source(), kRepairKey)));
    EXPECT_THAT(events, ElementsAre(kCreateEvent));
    // The intent comes before the session and the link after it; a swapped or missing row would
    // change what a restart can restore.
    EXPECT_THAT(journal(), ElementsAre(kIntentRow, created_row("A-9")));
    EXPECT_THAT(run.records.repair_of, ElementsAre(Pair("A-1", "A-9")));
    EXPECT_THAT(run.records.source_of, ElementsAre(Pair("A-9", "A-1")));
    EXPECT_THAT(progress.escalations, IsEmpty());

    // The next refresh does not bring the repair: it is fetched by its identifier, nothing is
    // created again and the repair is no change of the goal's structure.
    EXPECT_THAT(sweep({released_source()}), ElementsAre("A-1", "A-9"));
    // A-1 is still in rework_set at this point; it is the link in repair_of that prevents a second
    // creator.
    EXPECT_EQ(spawns.size(), 1u);
    EXPECT_THAT(journal(), ElementsAre(kIntentRow, created_row("A-9")));
    EXPECT_THAT(progress.escalations, IsEmpty());
    EXPECT_THAT(requested_ids(), Contains("A-9"));
}

TEST_F(RepairFlowTest, ARestartedRunTakesItsRepairFromTheJournalAndCreatesNoSecond) {
    // Stands in for what an earlier process of the same run left behind; the records in memory
    // start out empty.
    record_issue_journal(context, "repair-created", "A-1", kRepairKey, R"({"repair_issue":"A-9"})");
    put_issue("A-9", "Repair A-1: Поправить оплату");
    // No resumed rows: this is the same run started again, so nothing is carried over or
    // journalled anew.
    steps.restore_repair_links(run, context.store->load_run_state("goal-1").value().actions, {});
    EXPECT_THAT(run.records.source_of, ElementsAre(Pair("A-9", "A-1")));
    run.records.rework_set.insert("A-1");

    EXPECT_THAT(sweep({released_source()}), ElementsAre("A-1", "A-9"));
    EXPECT_THAT(spawns, IsEmpty());
    // A single request: the restored link gives the identifier directly, with no search through
    // blocked issues and no creator to check.
    EXPECT_THAT(requested_ids(), ElementsAre("A-9"));
    EXPECT_EQ(journal().size(), 1u);

    // A linked repair whose title no longer carries the prefix stays out of the plan.
    put_issue("A-9", "Другая задача");
    // Without this the client could still answer with the old title, and the renamed issue would
    // pass the prefix test.
    linear.cache->clear();
    // A-1 keeps its link to the renamed issue. That is why no new creator is spawned even though
    // the plan has no repair now.
    EXPECT_THAT(sweep({released_source()}), ElementsAre("A-1"));
    EXPECT_THAT(spawns, IsEmpty());
}

// The repair key names the source and the commit with which this daemon last merged it, so a
// run started again under another id asks for, and marks, the same repair.
TEST_F(RepairFlowTest, TheRepairKeyIsAnchoredOnTheSourcesNewestMergeAndNotOnTheRun) {
    EXPECT_EQ(run_repair_key(context, "A-1"), "kivo-repair:local:A-1");
    merged("goal-0", "A-1", "aaaaaaaaaaaa0000000000000000000000000000");
    // Both merges of A-1 carry the same timestamp, so time does not tell them apart; the one
    // stored later is expected to win. Its first 12 characters, bbbbbbbbbbbb, become the anchor.
    merged("goal-5", "A-1", "bbbbbbbbbbbb1111111111111111111111111111");
    merged("goal-0", "A-2", "cccccccccccc2222222222222222222222222222");
    EXPECT_EQ(run_repair_key(context, "A-1"), "kivo-repair:bbbbbbbbbbbb:A-1");
    EXPECT_EQ(run_repair_key(context, "A-2"), "kivo-repair:cccccccccccc:A-2");
    // Merges of other issues must not leak into the key: A-3 has none of its own and falls back to
    // "local".
    EXPECT_EQ(run_repair_key(context, "A-3"), "kivo-repair:local:A-3");

    // Another run id and prefix over the same store: the key has to come out the same.
    RunnerContext other;
    other.store = context.store;
    other.run_id = "goal-2";
    other.key_prefix = "goal-2";
    EXPECT_EQ(run_repair_key(other, "A-1"), "kivo-repair:bbbbbbbbbbbb:A-1");
    // With no store there is no journal to ask, so the anchor is "local" although a merge was
    // recorded.
    other.store.reset();
    EXPECT_EQ(run_repair_key(other, "A-1"), "kivo-repair:local:A-1");

    // The creator is told the anchored key as its marker, and the rows carry it.
    put_issue("A-9", "Repair A-1: Поправить оплату");
    creators = {{.answer = R"({"repair_issue":"A-9"})"}};
    run.records.rework_set.insert("A-1");
    sweep({released_source()});
    ASSERT_EQ(prompts.size(), 1u);
    // The marker is looked for inside its HTML comment, the form in which the agent has to put it
    // into the description.
    EXPECT_THAT(prompts[0], testing::HasSubstr("`<!-- kivo-repair:bbbbbbbbbbbb:A-1 -->`"));
    const auto rows = journal();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].starts_with("repair-intent|A-1|kivo-repair:bbbbbbbbbbbb:A-1|")) << rows[0];
    // The created row repeats the key of the intent row, because create_missing_repairs computes
    // it once and uses it for both.
    EXPECT_EQ(rows[1], R"(repair-created|A-1|kivo-repair:bbbbbbbbbbbb:A-1|{"repair_issue":"A-9"})");
}

// A run resumed under a new id knows the repairs of the run it resumes even when the tracker
// lost the link from the source to its repair, and journals them as its own for the next
// resume; its own rows win over the interrupted run's.
TEST_F(RepairFlowTest, AResumedRunTakesTheInterruptedRunsRepairAndCreatesNone) {
    merged("goal-0", "A-1", "0123456789abcdef0123456789abcdef01234567");
    // Both links belong to the interrupted run. A-1 is to be carried over, while B-1 is to lose
    // against the row this run writes below.
    for (auto [issue, repair] : {std::pair{"A-1", "A-9"}, std::pair{"B-1", "B-7"}}) {
        ASSERT_TRUE(context.store->insert_action(
            "goal-0",
            store::ActionRow{"1700000000", "", issue, fmt::format("kivo-repair:goal-0:{}", issue),
                             "repair-created", fmt::format(R"({{"repair_issue":"{}"}})", repair),
                             ""}));
    }
    record_issue_journal(context, "repair-created", "B-1", "kivo-repair:local:B-1",
                         R"({"repair_issue":"B-8"})");
    put_issue("A-9", "Repair A-1: Поправить оплату");
    context.resumed_from = "goal-0";
    // The run's own rows go first and the interrupted run's second; swapped, B-1 would end up
    // linked to B-7.
    steps.restore_repair_links(run, context.store->load_actions("goal-1").value(),
                               context.store->load_actions("goal-0").value());
    EXPECT_THAT(run.records.repair_of, ElementsAre(Pair("A-1", "A-9"), Pair("B-1", "B-8")));
    EXPECT_THAT(run.records.source_of, ElementsAre(Pair("A-9", "A-1"), Pair("B-8", "B-1")));

    // Released, failed its verification, and no "blocks" link to its repair in the tracker.
    run.records.rework_set.insert("A-1");
    linear::LinearIssue source = released_source();
    ASSERT_TRUE(source.blocks.empty());
    // B-8 is linked as well, but the tracker does not know it. Its read fails, and the plan is
    // made without it instead of being given up.
    EXPECT_THAT(sweep({source}), ElementsAre("A-1", "A-9"));
    EXPECT_THAT(spawns, IsEmpty());
    EXPECT_THAT(events, IsEmpty());
    // The carried link of A-1 is journalled under a newly computed key, with the first 12
    // characters of the merged commit. B-1 has just the row the test wrote: a link the run already
    // owns is not recorded twice.
    EXPECT_THAT(
        journal(),
        ElementsAre(R"(repair-created|B-1|kivo-repair:local:B-1|{"repair_issue":"B-8"})",
                    R"(repair-created|A-1|kivo-repair:0123456789ab:A-1|{"repair_issue":"A-9"})"));
}

// Needs no rework_set entry: rediscovery looks at released issues without a link, whether or not
// they failed verification.
TEST_F(RepairFlowTest, RediscoveryLinksTheFirstBlockedIssueWithTheRepairTitle) {
    put_issue("A-6", "Обычная задача");
    put_issue("A-7", "Repair A-1: Поправить оплату");
    put_issue("A-8", "Repair A-1: ещё одна");
    put_issue("B-7", "Repair B-1: не released");
    linear::LinearIssue source = released_source();
    // One candidate per outcome: A-5 gives an error and is skipped, A-6 has the wrong title, A-7
    // matches, and A-8 would match too but comes later.
    source.blocks = {"A-5", "A-6", "A-7", "A-8"};  // A-5 cannot be read
    linear::LinearIssue open = released_source();
    open.identifier = "B-1";
    open.state_name = "In Progress";
    // B-7 has a fitting title, so what keeps it out is that B-1 is not released.
    open.blocks = {"B-7"};

    // The repair goes to the end of the list, behind the issues the sweep was given, not next to
    // its source.
    EXPECT_THAT(sweep({source, open}), ElementsAre("A-1", "B-1", "A-7"));
    // A-8 is missing because the search stops at A-7, and B-7 because its source is not searched.
    // A-7 appears once: it is listed before the linked repairs are checked.
    EXPECT_THAT(requested_ids(), ElementsAre("A-5", "A-6", "A-7"));
    EXPECT_THAT(journal(), ElementsAre(created_row("A-7")));
    EXPECT_THAT(run.records.repair_of, ElementsAre(Pair("A-1", "A-7")));
    EXPECT_THAT(run.records.source_of, ElementsAre(Pair("A-7", "A-1")));
    EXPECT_THAT(spawns, IsEmpty());
}

struct FailureCase {
    std::string name;
    Creator creator;
    // The bare reason; the test puts the source and the operator hint around it.
    std::string reason;
};

TEST_F(RepairFlowTest, EachFailedCreationDropsTheSourceWithItsReason) {
    put_issue("A-9", "Repair A-1: Поправить оплату");
    put_issue("A-10", "Поправить оплату");
    // Covers the failures that follow a spawn. The "failed" case has a valid receipt for an
    // existing repair, which shows that the session's state is judged before its answer.
    const std::vector<FailureCase> cases = {
        {"no answer", {}, "creator-agent не оставил структурированный receipt"},
        {"prose only",
         {.answer = "Готово, задача создана."},
         "creator-agent вернул невалидный repair receipt"},
        {"bad identifier",
         {.answer = R"({"repair_issue":"A9"})"},
         "creator-agent вернул невалидный repair receipt"},
        {"unknown repair",
         {.answer = R"({"repair_issue":"A-404"})"},
         "repair A-404 создан, но адресный resolve упал: linear: not found: A-404"},
        {"wrong title",
         {.answer = R"({"repair_issue":"A-10"})"},
         "repair A-10 не несёт ожидаемый заголовок Repair A-1:"},
        {"failed",
         {.answer = R"({"repair_issue":"A-9"})", .end = SessionState::failed},
         "creator-agent завершился как Failed"},
        {"never ended", {.hang = true}, "creator-agent завершился как None"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so links, failures and escalations are cleared by hand; a
        // leftover link or failure would distort the next case.
        run.records = RunRecords{};
        run.records.rework_set.insert("A-1");
        progress.escalations.clear();
        // The journal can't be emptied, so its length is noted and the check below looks just at
        // the rows added after it.
        const std::size_t rows = journal().size();
        // Fills the script up to the spawns already used. Before the third case `spawned` is 2, so
        // two fillers take indexes 0 and 1 and the case's creator lands on index 2, the one
        // handle() will read.
        creators.assign(spawned, Creator{});
        creators.push_back(c.creator);
        // Would otherwise carry over from a hanging case and move the clock during the sessions of
        // the next one.
        hanging = false;

        EXPECT_THAT(sweep({released_source()}), ElementsAre("A-1"));
        const std::string text = "A-1: repair-задача не создана — " + c.reason + "; нужен оператор";
        // The operator's escalation and the journal row hold the same text.
        EXPECT_THAT(progress.escalations, ElementsAre(text));
        EXPECT_THAT(run.records.failed_set, ElementsAre("A-1"));
        EXPECT_THAT(run.records.repair_of, IsEmpty());
        const std::vector<std::string> all = journal();
        // The intent row is there in each case, as these failures happen after the session was
        // asked for.
        EXPECT_THAT(
            std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(rows), all.end()),
            ElementsAre(kIntentRow, failed_row(c.reason)));
    }
}

TEST_F(RepairFlowTest, ASourceWithoutAProductFailsBeforeAnySession) {
    linear::LinearIssue source = released_source();
    // A label with no entry in KIVO_PRODUCT_REPOS, so the source has no repository to open a
    // worktree in.
    source.labels = {"backend-без-продукта"};
    run.records.rework_set.insert("A-1");

    sweep({source});
    EXPECT_THAT(spawns, IsEmpty());
    EXPECT_THAT(events, IsEmpty());
    // No intent row, unlike the failures after a spawn: the product is looked up before anything
    // is journalled.
    EXPECT_THAT(journal(), ElementsAre(failed_row("A-1: product/repo не определён")));
    EXPECT_THAT(run.records.failed_set, ElementsAre("A-1"));
}

TEST_F(RepairFlowTest, ARetryReadsOnlyTheNewCreatorsAnswer) {
    put_issue("A-9", "Repair A-1: Поправить оплату");
    // The first creator leaves a valid receipt but fails; the second ends without an answer.
    creators = {{.answer = R"({"repair_issue":"A-9"})", .end = SessionState::failed}, {}};
    run.records.rework_set.insert("A-1");

    sweep({released_source()});
    // The failed source is still in rework_set without a link, so this sweep asks for a creator
    // again, under the same session key.
    sweep({released_source()});
    EXPECT_EQ(spawned, 2u);
    EXPECT_THAT(run.records.repair_of, IsEmpty());
    // The second failure must be the missing receipt. The first creator's stored answer lies
    // before the second spawn's sequence mark and does not count.
    EXPECT_THAT(
        journal(),
        ElementsAre(kIntentRow, failed_row("creator-agent завершился как Failed"), kIntentRow,
                    failed_row("creator-agent не оставил структурированный receipt")));
}

// Each issue meets one condition and misses the other: B-1 is released but not in rework_set, and
// C-1 is in rework_set but its state is "Done".
TEST_F(RepairFlowTest, OnlyReleasedReworkSourcesWithoutARepairAreCreatedFor) {
    linear::LinearIssue not_rework = released_source();
    not_rework.identifier = "B-1";
    linear::LinearIssue not_released = released_source();
    not_released.identifier = "C-1";
    not_released.state_name = "Done";
    run.records.rework_set = {"C-1"};
    sweep({not_rework, not_released});
    EXPECT_THAT(spawns, IsEmpty());
    EXPECT_THAT(journal(), IsEmpty());
}

// Starts with the quote that closes the source's title and ends just before the project sentence.
// The wording is spelled out here instead of taken from the template, so a change to the prompt
// has to be made in both places.
const std::string kPromptMiddle =
    "\". Это часть уже подтверждённого LOOP-прогона. Используй $linear-plan / канонический Linear "
    "workflow внутри этой agent-сессии; native kivo не пишет в Linear.\n\nИдемпотентность: "
    "сначала найди существующую задачу с заголовком, начинающимся с \"Repair A-1:\", и marker "
    "`<!-- kivo-repair:local:A-1 -->` в description; если она есть — переиспользуй, не создавай "
    "дубль. Иначе создай kind:bug с заголовком \"Repair A-1: Поправить оплату\", marker в "
    "description и явной связью relatedTo=A-1; также поставь blockedBy=A-1, чтобы исходная "
    "Released-задача структурно вела к repair. ";
// The last line fixes the receipt format that parse_repair_receipt expects; if the two drift
// apart, finished repairs would be turned down.
const std::string kPromptEnd =
    "\n\nЕсли Linear mutation, логин или право записи недоступны, НЕ завершайся ошибкой и не "
    "проси секрет. Вызови AskUserQuestion строго как human blocker: один вопрос, header `Нужен "
    "человек`, question человеческим языком говорит действие оператора, единственная option "
    "`Продолжить`, description объясняет проверку. После продолжения сначала проверь действие "
    "и повтори канонический workflow.\n\nПосле успешного create/find ответь последней строкой "
    "только JSON без markdown: {\"repair_issue\":\"TOVRA-NNN\"}";

// Compares whole prompts, so the identifier, title, prefix, marker and project each have to land
// in the right place.
TEST(RepairCreatePrompt, NamesTheSourceItsMarkerAndItsProjectOrTheLackOfOne) {
    linear::LinearIssue source = released_source();
    EXPECT_EQ(repair_create_prompt(source, "kivo-repair:local:A-1"),
              "Создай или восстанови ровно одну repair-задачу для Released-задачи A-1 "
              "\"Поправить оплату" +
                  kPromptMiddle + "Repair обязана войти в тот же Linear Project: Оплата." +
                  kPromptEnd);
    // The project sentence is the one part that changes between the two prompts; the text before
    // and after it stays the same.
    source.project_name.clear();
    EXPECT_EQ(repair_create_prompt(source, "kivo-repair:local:A-1"),
              "Создай или восстанови ровно одну repair-задачу для Released-задачи A-1 "
              "\"Поправить оплату" +
                  kPromptMiddle +
                  "У исходной задачи нет Project: создай repair без Project; LOOP включит её в "
                  "локальный план." +
                  kPromptEnd);
}

}  // namespace
}  // namespace kivo_core::scheduler
