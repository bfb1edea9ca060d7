#include "core/scheduler/issue_pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>

#include "core/orchestrator/op.h"
#include "core/scheduler/fingerprint.h"
#include "core/scheduler/proof_tree.h"
#include "core/scheduler/runner_texts.h"
#include "core/scheduler/worktree.h"
#include "core/util/redact.h"
#include "core/verify/verdict.h"
#include "tests/support/scripted_orchestrator.h"
#include "tests/support/scripted_reviewer.h"
#include "tests/support/tracker_answers.h"
#include "tests/support/verify_repo_rig.h"

namespace kivo_core::scheduler {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using testing::StartsWith;
using Rig = kivo_test::VerifyRepoRig;
using Set = std::set<std::string>;

const std::string kIssue = "ENG-1";

using kivo_test::issue_in;
using kivo_test::script_rate_limit;
using kivo_test::script_state_change;

// One verdict publication that the tracker answers: the issue is released already, so the
// verdict is recorded without a state change.
void script_released(kivo_test::FakeLinear& linear) {
    linear.push_data(issue_in("Released", "completed"));
}

// The journal kinds the pipeline itself writes (the verification's own rows are its business).
const Set kPipelineKinds = {
    "done-without-changes",  "no-change-fix-reverify", "proof-profile",
    "light-review-escalate", "review-light-clean",     "coverage-skipped-profile",
    "verify-error-retry",    "verify-timeout",         "repair-pass",
    "rate-limit-park",       "merge-escalation",       "publish-failed",
    "no-change-proof-refused"};

// One work item "ENG-1" of repository "repo" whose executor session ended Done: real git with
// the run's worktree provider, the real verification of the repository's manifest, the fake
// tracker for the verdict's publication, a scripted orchestrator for the wave events, and the
// run's records. Merge, review and coverage are off unless a test turns them on.
struct Pipeline {
    Pipeline() {
        context.ops = orch.ops_sender();
        context.snapshots = orch.snapshots();
        context.clock = &clock;
        context.store = r.rig.store;
        context.run_id = r.rig.board.run_id;
        context.repo_base = r.repos.dir().path();
        context.worktrees = std::make_shared<GitWorktrees>();
        context.verify_timeout = 600s;
        context.merge_enabled = false;
        context.review_enabled = false;
        context.coverage_enabled = false;
        context.fix_cap = 3;
    }

    // The repository's manifest: `suite` (and `prepare` when given) as sh scripts, and
    // docs/** as the docs-content scope.
    void manifest(const std::string& suite, const std::string& prepare = "") {
        std::string toml = "version = 1\n";
        if (!prepare.empty()) toml += "prepare = [" + Rig::sh(prepare) + "]\n";
        toml += "suite = [" + Rig::sh(suite) +
                "]\n[profiles.docs_content]\ninclude = "
                "[\"docs/**\"]\nsuite = [" +
                Rig::sh(suite) + "]\n";
        r.commit_manifest(toml);
    }

    // The executor's work: the issue's worktree (where the run's provider looks for it) with
    // one commit of `file`, or none.
    void work(const std::string& file = "src/lib.sh", bool commit = true) {
        worktree = r.repos.add_worktree(kIssue, "kivo/" + kIssue);
        if (!commit) return;
        r.repos.write(worktree, file, "implemented\n");
        r.repos.commit(worktree, "implementation");
    }

    std::expected<void, SchedulerError> run(bool terminal = false) {
        WaveResult result{.issue = kIssue, .repo = "repo", .terminal = terminal};
        result.state = orchestrator::SessionState::done;
        auto ran = kivo_test::play_orchestrator(
            orch, [this, result] { return run_issue_pipeline(state, result); },
            [this](orchestrator::OrchestratorOp& op) { handle(op); });
        // As the run's end would: a passed issue's worktree is removed beside what follows.
        state.removals.wait();
        return ran;
    }

    // Wave events are recorded; every spawned session (the coverage judge) stores
    // `judge_answer` as its result and ends Done.
    void handle(orchestrator::OrchestratorOp& op) {
        if (auto line = kivo_test::wave_event_line(op)) {
            events.push_back(std::move(*line));
            return;
        }
        auto* spawn = std::get_if<orchestrator::SpawnOp>(&op);
        if (!spawn) return;
        if (on_spawn) on_spawn(spawn->spec.key);
        EXPECT_TRUE(context.store->insert_stream_event(context.run_id, spawn->spec.key,
                                                       kivo_test::result_event(judge_answer)));
        orch.set_session(spawn->spec.key, ++gen, orchestrator::SessionState::done);
    }

    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const std::string& row : r.rig.journal()) {
            const std::string kind = row.substr(0, row.find('|'));
            if (kPipelineKinds.contains(kind)) out.push_back(kind);
        }
        return out;
    }

    std::vector<std::string> history() const {
        std::vector<std::string> out;
        for (const auto& h : progress.verify_history) {
            out.push_back(std::string(verify::verify_verdict_name(h.verdict)) + " " + h.reason);
        }
        return out;
    }

    Rig r;
    util::ManualClock clock;
    kivo_test::ScriptedOrchestrator orch;
    RunnerContext context;
    GoalProgress progress;
    RunnerState state{.context = context,
                      .client = r.rig.linear.client,
                      .board = r.rig.board,
                      .progress = progress};
    std::string worktree;
    std::string judge_answer;
    std::function<void(const std::string& key)> on_spawn;  // before the session ends
    std::vector<std::string> events;
    std::uint64_t gen = 0;
};

// One Done result through the whole pipeline: what each combination of the tree check, the
// profile, the light review, the verdict, its retry and the tracker's rate limit leaves in the
// run's records, its journal, its escalations and the issue's wave events.
TEST(IssuePipeline, EachPathLeavesItsRecordsJournalAndEscalations) {
    using RV = ReviewVerdict;
    struct Case {
        std::string name;
        std::string suite = "true";
        std::string prepare{};
        std::string file = "src/lib.sh";
        bool unchanged = false;     // the baseline is the tree as the session left it
        bool committed = true;      // the issue's branch holds a commit not on main
        bool main_moved = false;    // main went on after the issue's branch was made
        std::uint32_t earlier_fix_waves = 0;
        bool earlier_fail = false;  // the run's verify history holds a Fail of the issue
        bool terminal = false;      // released because the tracker shows the issue finished
        std::optional<RV> light{};  // a reviewer with this light verdict (review on)
        std::function<void(kivo_test::FakeLinear&)> tracker = script_released;
        std::optional<Verdict> outcome{};
        Set done{}, rework{}, failed{};
        std::uint32_t fix_waves = 0;
        std::vector<std::string> kinds{};
        std::vector<std::string> escalations{};
        std::vector<std::string> last_events{};  // the tail of the issue's wave events
        std::vector<std::string> reviewer_calls{};
    };
    const std::vector<Case> cases = {
        {.name = "changed tree passes",
         .outcome = Verdict::Pass,
         .done = {kIssue},
         .kinds = {"proof-profile"},
         .last_events = {"verify | Verify: suite + red-on-revert — детерминированный прогон",
                         "verify-pass | Verify PASS"}},
        {.name = "changed tree fails",
         .suite = "echo broken >&2; exit 3",
         .outcome = Verdict::Fail,
         .rework = {kIssue},
         .fix_waves = 1,
         .kinds = {"proof-profile"},
         .last_events = {"verify-fail | Verify FAIL — фикс-волна"}},
        {.name = "changed tree fails at the fix cap",
         .suite = "echo broken >&2; exit 3",
         .earlier_fix_waves = 3,
         .outcome = Verdict::Fail,
         .rework = {kIssue},
         .failed = {kIssue},
         .fix_waves = 3,
         .kinds = {"proof-profile"},
         .escalations = {"ENG-1: verify FAIL после 3 фикс-волн (cap 3)"},
         .last_events = {"verify-fail | Verify FAIL — фикс-волн больше не будет: cap исчерпан, "
                         "нужен человек"}},
        {.name = "fresh tree left as it was at the fix cap is sent to a person",
         .unchanged = true,
         .committed = false,
         .earlier_fix_waves = 3,
         .tracker = nullptr,
         .rework = {kIssue},
         .failed = {kIssue},
         .fix_waves = 3,
         .kinds = {"done-without-changes"},
         .escalations = {"ENG-1: done-without-changes после 3 фикс-волн (cap 3)"},
         .last_events = {"- | Done без изменений дерева — фикс-волн больше не будет: cap "
                         "исчерпан, нужен человек"}},
        {.name = "fresh tree left as it was is sent back without verification",
         .unchanged = true,
         .committed = false,
         .tracker = nullptr,
         .rework = {kIssue},
         .fix_waves = 1,
         .kinds = {"done-without-changes"},
         .last_events = {"- | Done без изменений дерева — фикс-волна без verify"}},
        {.name = "taken-over tree with nothing ahead of a base that went on is sent back",
         .unchanged = true,
         .committed = false,
         .main_moved = true,
         .tracker = nullptr,
         .rework = {kIssue},
         .fix_waves = 1,
         .kinds = {"done-without-changes"},
         .last_events = {"- | Done без изменений дерева — фикс-волна без verify"}},
        {.name = "taken-over tree with its commit ahead of the base goes on to verification",
         .unchanged = true,
         .main_moved = true,
         .outcome = Verdict::Pass,
         .done = {kIssue},
         .kinds = {"proof-profile"},
         .last_events = {"verify-pass | Verify PASS"}},
        {.name = "fix wave after a resume that changed nothing on a committed tree goes on",
         .unchanged = true,
         .earlier_fix_waves = 1,
         .outcome = Verdict::Pass,
         .done = {kIssue},
         .fix_waves = 1,
         .kinds = {"proof-profile"},
         .last_events = {"verify-pass | Verify PASS"}},
        {.name = "unchanged tree after a failed verify is verified again",
         .unchanged = true,
         .earlier_fail = true,
         .outcome = Verdict::Pass,
         .done = {kIssue},
         .kinds = {"no-change-fix-reverify", "proof-profile"},
         .last_events = {"verify-pass | Verify PASS"}},
        {.name = "a released issue skips the tree check",
         .unchanged = true,
         .terminal = true,
         .outcome = Verdict::Pass,
         .done = {kIssue},
         .kinds = {"proof-profile"}},
        {.name = "an error then a pass on the single retry",
         .prepare = "test -f MARKER || { touch MARKER; exit 1; }",
         .outcome = Verdict::Pass,
         .done = {kIssue},
         .kinds = {"proof-profile", "verify-error-retry"},
         .last_events = {"verify-retry | Verify ERROR — повторная попытка 1 из 1",
                         "verify-pass | Verify PASS"}},
        {.name = "an error twice breaks the gate",
         .prepare = "exit 1",
         .tracker = nullptr,
         .outcome = Verdict::Error,
         .rework = {kIssue},
         .failed = {kIssue},
         .kinds = {"proof-profile", "verify-error-retry"},
         .escalations = {"ENG-1: verify ERROR — verify-гейт сломался"},
         .last_events = {"verify-error | Verify ERROR — эскалация"}},
        {.name = "a pass the rate limit kept from the tracker parks the issue",
         .tracker =
             [](kivo_test::FakeLinear& l) {
                 script_rate_limit(l);
                 script_rate_limit(l);
             },
         .outcome = Verdict::Error,
         .kinds = {"proof-profile", "verify-error-retry", "rate-limit-park"},
         .escalations = {"ENG-1: Linear rate limit — вердикт не опубликован, гейт исправен; "
                         "ждём окно"}},
        {.name = "a pass the tracker does not take is escalated with the tracker's error",
         .tracker =
             [](kivo_test::FakeLinear& l) {
                 // The team's workflow has no release state, at each of the two attempts.
                 for (int attempt = 0; attempt < 2; ++attempt) {
                     l.push_data(issue_in("Todo", "unstarted"));
                     json states;
                     states["issue"]["id"] = "uuid-1";
                     states["issue"]["team"]["states"]["nodes"] =
                         json::array({{{"id", "s-prog"}, {"name", "In Progress"}}});
                     l.push_data(states);
                 }
             },
         .outcome = Verdict::Error,
         .rework = {kIssue},
         .failed = {kIssue},
         .kinds = {"proof-profile", "verify-error-retry", "publish-failed"},
         .escalations = {"ENG-1: вердикт проверки не опубликован в Linear: статус в Linear не "
                         "сменён на \"Ready to Release\": linear: not found: state Ready to "
                         "Release"},
         .last_events = {"verify-error | Verify ERROR — эскалация"}},
        {.name = "a fail the rate limit kept from the tracker gets its fix wave",
         .suite = "echo broken >&2; exit 3",
         .tracker =
             [](kivo_test::FakeLinear& l) {
                 script_rate_limit(l);
                 script_rate_limit(l);
             },
         .outcome = Verdict::Fail,
         .rework = {kIssue},
         .fix_waves = 1,
         .kinds = {"proof-profile"},
         .last_events = {"verify-fail | Verify FAIL — фикс-волна"}},
        {.name = "docs change with a clean light review",
         .file = "docs/guide.md",
         .light = RV::clean(),
         .outcome = Verdict::Pass,
         .done = {kIssue},
         .kinds = {"proof-profile", "review-light-clean", "coverage-skipped-profile"},
         .reviewer_calls = {"docs ENG-1"}},
        {.name = "docs change whose light review has findings",
         .file = "docs/guide.md",
         .light = RV::findings("опечатка"),
         .outcome = Verdict::Pass,
         .done = {kIssue},
         .kinds = {"proof-profile", "light-review-escalate", "coverage-skipped-profile"},
         .reviewer_calls = {"docs ENG-1", "round ENG-1 <none>"}},
        {.name = "docs change without a reviewer",
         .file = "docs/guide.md",
         .outcome = Verdict::Pass,
         .done = {kIssue},
         .kinds = {"proof-profile", "light-review-escalate", "coverage-skipped-profile"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pipeline p;
        // The marker of a retried verification lies outside the checkouts.
        std::string prepare = c.prepare;
        const std::string marker = "'" + (p.r.outside / "prepared") + "'";
        for (std::size_t at; (at = prepare.find("MARKER")) != std::string::npos;) {
            prepare.replace(at, 6, marker);
        }
        p.manifest(c.suite, prepare);
        p.work(c.file, c.committed);
        if (c.main_moved) {
            p.r.repos.write(p.r.repos.repo(), "elsewhere.txt", "another issue\n");
            p.r.repos.commit(p.r.repos.repo(), "another issue");
        }
        if (c.earlier_fix_waves > 0) p.state.records.fix_waves[kIssue] = c.earlier_fix_waves;
        if (c.tracker) c.tracker(p.r.rig.linear);
        const auto now = worktree_fingerprint(p.worktree);
        ASSERT_TRUE(now.has_value());
        p.state.records.baseline_fingerprints[kIssue] = c.unchanged ? *now : "before the session";
        if (c.earlier_fail) {
            p.progress.verify_history.push_back(
                {.issue = kIssue, .attempt = 1, .verdict = Verdict::Fail, .reason = "red"});
        }
        std::shared_ptr<kivo_test::ScriptedReviewer> reviewer;
        if (c.light) {
            reviewer = std::make_shared<kivo_test::ScriptedReviewer>(std::vector<RV>{RV::clean()},
                                                                     *c.light);
            p.context.reviewer = reviewer;
            p.context.review_enabled = true;
        }

        ASSERT_TRUE(p.run(c.terminal).has_value());

        const RunRecords& rec = p.state.records;
        EXPECT_EQ(rec.done_set, c.done);
        EXPECT_EQ(rec.rework_set, c.rework);
        EXPECT_EQ(rec.failed_set, c.failed);
        EXPECT_EQ(rec.fix_waves.contains(kIssue) ? rec.fix_waves.at(kIssue) : 0u, c.fix_waves);
        if (c.outcome) {
            EXPECT_EQ(p.progress.outcomes.at(kIssue), IssueOutcome::verified(*c.outcome));
        } else {
            EXPECT_FALSE(p.progress.outcomes.contains(kIssue));
        }
        EXPECT_THAT(p.kinds(), ElementsAreArray(c.kinds));
        EXPECT_THAT(p.progress.escalations, ElementsAreArray(c.escalations));
        ASSERT_GE(p.events.size(), c.last_events.size());
        EXPECT_THAT(std::vector<std::string>(p.events.end() - c.last_events.size(), p.events.end()),
                    ElementsAreArray(c.last_events));
        if (reviewer) EXPECT_THAT(reviewer->calls, ElementsAreArray(c.reviewer_calls));
        // A passed issue's worktree is gone; every other one is kept for its fix wave.
        EXPECT_EQ(std::filesystem::exists(p.worktree), c.done.empty());
        if (c.unchanged && !c.committed) {
            EXPECT_EQ(p.state.records.verify_feedback.at(kIssue),
                      FixFeedback{.text = "прошлая сессия отчиталась Done, не изменив дерево "
                                          "(done-without-changes) — работа не сделана"});
            EXPECT_THAT(p.progress.verify_history, IsEmpty());
        }
        if (c.outcome == Verdict::Fail) {
            EXPECT_EQ(p.state.records.verify_feedback.at(kIssue),
                      FixFeedback{.text = verify_verdict_text(p.r.rig.board, kIssue).value()});
        }
    }
}

// A reviewer that answers every round clean and keeps, at its first round, the gits run in
// `worktree` so far as the shim logged them ("<dir>|<args>" lines in `log`).
class GitSnapshotReviewer final : public Reviewer {
  public:
    GitSnapshotReviewer(std::string log, std::string worktree)
        : log_(std::move(log)), worktree_(std::move(worktree)) {}

    std::expected<ReviewVerdict, SchedulerError> review_round(std::string_view,
                                                              const std::filesystem::path&,
                                                              const std::optional<std::string>&,
                                                              const std::optional<ReviewBase>&,
                                                              std::stop_token) const override {
        if (!before_review) {
            before_review.emplace();
            std::ifstream in(log_);
            for (std::string line; std::getline(in, line);) {
                if (line.starts_with(worktree_ + "|")) {
                    before_review->push_back(line.substr(worktree_.size() + 1));
                }
            }
        }
        return ReviewVerdict::clean();
    }
    std::expected<ReviewVerdict, SchedulerError> review_docs_content(
        std::string_view, const std::filesystem::path&, std::stop_token) const override {
        return ReviewVerdict::error("no docs review here");
    }

    mutable std::optional<std::vector<std::string>> before_review;

  private:
    std::string log_;
    std::string worktree_;
};

// From the session's end to the reviewer, the worktree's HEAD is read once: by the tree check's
// fingerprint when it takes one, else by the review stage itself; without origin/main the
// review's base is found by one merge-base, with its diff read beside it.
TEST(IssuePipeline, TheGitsBeforeTheFirstReviewRoundReadHeadOnce) {
    struct Case {
        std::string name;
        bool guard;
        bool baseline;
        // The gits before the first round: the fingerprint, the profile's diff and the review's
        // merge-base and three-dot diff run side by side, so they are compared in any order.
        // Without the fingerprint the review reads HEAD from the ref files.
        std::vector<std::string> reads;
    };
    const std::string base = "merge-base main HEAD";
    const std::string diff = "diff --no-ext-diff --no-textconv main...HEAD";
    const Case cases[] = {
        {"guard on with a baseline", true, true, {"status", "diff --name-only", base, diff}},
        {"guard off", false, true, {"diff --name-only", base, diff}},
        {"guard on without a baseline", true, false, {"diff --name-only", base, diff}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pipeline p;
        p.manifest("true");
        p.work();
        script_released(p.r.rig.linear);
        p.context.fingerprint_guard = c.guard;
        if (c.baseline) p.state.records.baseline_fingerprints[kIssue] = "before the session";
        const std::string log = p.r.outside / "gits";
        // The fingerprint's status waits for the review's merge-base to start, and says so once
        // it has: read one after the other, the two would never meet.
        p.r.repos.isolated().put_git_shim(
            "echo \"$(pwd -P)|$*\" >> '" + log + "'\ncase \"$*\" in *status.relativePaths*) until grep -q "
            "merge-base '" + log + "'; do sleep 0.01; done; echo met >> '" + log + "';; esac");
        auto reviewer = std::make_shared<GitSnapshotReviewer>(
            log, std::filesystem::canonical(p.worktree).native());
        p.context.reviewer = reviewer;
        p.context.review_enabled = true;

        ASSERT_TRUE(p.run().has_value());
        if (c.guard && c.baseline) {
            EXPECT_NE(kivo_test::read_text_file(log).find("\nmet\n"), std::string::npos);
        }

        ASSERT_TRUE(reviewer->before_review.has_value());
        const std::vector<std::vector<std::string>> groups{c.reads};
        std::vector<std::string> expected_prefixes;
        for (const auto& group : groups) {
            expected_prefixes.insert(expected_prefixes.end(), group.begin(), group.end());
        }
        std::vector<std::string> seen = *reviewer->before_review;
        EXPECT_EQ(seen.size(), expected_prefixes.size()) << testing::PrintToString(seen);
        if (seen.size() != expected_prefixes.size()) continue;
        // Within a group, the lines are put in the order of its expected prefixes.
        std::size_t from = 0;
        for (const auto& group : groups) {
            const auto group_end = seen.begin() + static_cast<std::ptrdiff_t>(from + group.size());
            for (std::size_t i = 0; i < group.size(); ++i) {
                const auto at = seen.begin() + static_cast<std::ptrdiff_t>(from + i);
                const auto found = std::find_if(at, group_end, [&](const std::string& line) {
                    return line.find(group[i]) != std::string::npos;
                });
                if (found != group_end) std::iter_swap(at, found);
            }
            from += group.size();
        }
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_NE(seen[i].find(expected_prefixes[i]), std::string::npos)
                << i << ": " << testing::PrintToString(seen);
        }
    }
}

// The fix cap bounds the fix waves: with cap 3 three Fails each get one, the fourth drops the
// issue out with the cap text and no journal row of its own.
TEST(IssuePipeline, TheFourthFailAtCapThreeDropsTheIssueOut) {
    Pipeline p;
    p.manifest("exit 3");
    p.work();
    for (int pass = 1; pass <= 4; ++pass) {
        SCOPED_TRACE(pass);
        script_released(p.r.rig.linear);
        ASSERT_TRUE(p.run().has_value());
        EXPECT_EQ(p.state.records.fix_waves.at(kIssue),
                  static_cast<std::uint32_t>(std::min(pass, 3)));
        EXPECT_EQ(p.state.records.failed_set.contains(kIssue), pass == 4);
        EXPECT_TRUE(p.state.records.rework_set.contains(kIssue));
    }
    EXPECT_THAT(p.progress.escalations,
                ElementsAre("ENG-1: verify FAIL после 3 фикс-волн (cap 3)"));
    EXPECT_EQ(p.history().size(), 4u);
}

// A repair that passes settles its source: out of rework and failed, into done.
TEST(IssuePipeline, ARepairPassMovesItsSourceIntoDone) {
    Pipeline p;
    p.manifest("true");
    p.work();
    script_released(p.r.rig.linear);
    RunRecords& rec = p.state.records;
    rec.source_of[kIssue] = "ENG-0";
    rec.repair_of["ENG-0"] = kIssue;
    rec.rework_set = {"ENG-0"};
    rec.failed_set = {"ENG-0"};

    ASSERT_TRUE(p.run().has_value());

    EXPECT_EQ(rec.done_set, (Set{"ENG-0", kIssue}));
    EXPECT_THAT(rec.rework_set, IsEmpty());
    EXPECT_THAT(rec.failed_set, IsEmpty());
    EXPECT_THAT(p.r.rig.rows_of("repair-pass"),
                ElementsAre("ENG-0: repair ENG-1 получила verify PASS"));
    ASSERT_EQ(p.progress.verify_history.size(), 1u);
    EXPECT_EQ(p.progress.verify_history[0].source_issue, "ENG-0");
}

// An item the coverage judge escalated goes to a person as the coverage stage's, with the
// judge's error: no verification ran, so none is recorded or called broken, and a
// rate-limited verdict of an earlier pass does not park it.
TEST(IssuePipeline, ACoverageEscalationIsTheCoverageStagesAndNoVerification) {
    Pipeline p;
    p.manifest("true");
    p.work();
    p.context.coverage_enabled = true;
    p.judge_answer = "} покрытие полное {";
    record_verify_rate_limited(p.r.rig.board, kIssue, true);

    ASSERT_TRUE(p.run().has_value());

    EXPECT_EQ(p.progress.outcomes.at(kIssue), IssueOutcome::verified(Verdict::Error));
    EXPECT_EQ(p.state.records.failed_set, Set{kIssue});
    EXPECT_EQ(p.state.records.rework_set, Set{kIssue});
    EXPECT_THAT(p.progress.escalations,
                ElementsAre("ENG-1: coverage-стадия — отчёт судьи не парсится (не JSON по "
                            "контракту)"));
    EXPECT_THAT(p.r.rig.rows_of("rate-limit-park"), IsEmpty());
    // Neither a merge proof nor a verification ran after the judge.
    EXPECT_THAT(p.history(), IsEmpty());
    EXPECT_EQ(p.events.back(), "- | Coverage-судья сломан — эскалация");
    EXPECT_THAT(p.events, testing::Not(testing::Contains(StartsWith("verify"))));
}

// A review that did not happen, or whose findings were still open at its cap, is shown to the
// operator among the run's escalations; the verdict is the verification's as ever.
TEST(IssuePipeline, AReviewWithoutAVerdictToStandByIsEscalatedBesideThePass) {
    using RV = ReviewVerdict;
    struct Case {
        std::string name;
        RV verdict;
        std::string escalation;
    };
    const Case cases[] = {
        {"the reviewer is unavailable", RV::error("codex exit Some(1): пустой вывод"),
         "ENG-1: ревью не состоялось — ревьюер недоступен (codex exit Some(1): пустой вывод); "
         "изменение не просмотрено"},
        {"findings open at the cap", RV::findings("утечка"),
         "ENG-1: cap 1 раундов ревью исчерпан — находки последнего раунда не закрыты"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pipeline p;
        p.manifest("true");
        p.work();
        p.context.review_enabled = true;
        p.context.review_max_rounds = 1;
        p.context.reviewer =
            std::make_shared<kivo_test::ScriptedReviewer>(std::vector<RV>{c.verdict}, std::nullopt);
        p.on_spawn = [&p](const std::string&) {
            p.r.repos.write(p.worktree, "src/lib.sh", "fixed\n");
            p.r.repos.commit(p.worktree, "fix");
        };
        script_released(p.r.rig.linear);

        ASSERT_TRUE(p.run().has_value());

        EXPECT_EQ(p.progress.outcomes.at(kIssue), IssueOutcome::verified(Verdict::Pass));
        EXPECT_EQ(p.state.records.done_set, Set{kIssue});
        EXPECT_THAT(p.progress.escalations, ElementsAre(c.escalation));
    }
}

// With merge off as with it on, a review-fix that commits beyond the docs makes a docs-content
// item's profile full, and coverage runs before its verification.
TEST(IssuePipeline, AReviewFixCommitBeyondTheDocsMakesTheProfileFullBeforeCoverage) {
    using RV = ReviewVerdict;
    Pipeline p;
    p.manifest("true");
    p.work("docs/guide.md");
    p.context.coverage_enabled = true;
    p.context.review_enabled = true;
    p.context.reviewer = std::make_shared<kivo_test::ScriptedReviewer>(
        std::vector<RV>{RV::findings("нужен код"), RV::clean()}, RV::findings("нужен код"));
    p.judge_answer = R"({"schema_version":"1","issue":"ENG-1","status":"covered","findings":[],)"
                     R"("nominated_tests":[]})";
    p.on_spawn = [&p](const std::string& key) {
        if (!key.ends_with(":review-fix")) return;
        p.r.repos.write(p.worktree, "src/lib.sh", "fixed\n");
        p.r.repos.commit(p.worktree, "fix: code");
    };
    script_released(p.r.rig.linear);

    ASSERT_TRUE(p.run().has_value());

    EXPECT_EQ(p.progress.outcomes.at(kIssue), IssueOutcome::verified(Verdict::Pass));
    EXPECT_THAT(p.r.rig.rows_of("coverage-skipped-profile"), IsEmpty());
    EXPECT_THAT(p.r.rig.rows_of("coverage-covered"), testing::SizeIs(1));
    ASSERT_EQ(p.progress.proof_issues.size(), 1u);
    EXPECT_EQ(p.progress.proof_issues[0].profile, "full");
    EXPECT_THAT(p.progress.proof_issues[0].full_run_reason.value_or(""),
                StartsWith("post-review escalation: "));
    EXPECT_THAT(p.events, testing::Contains("profile-escalate | Proof-профиль усилен "
                                            "docs-content → full после review-fix"));
}

// A PASS the tracker's rate limit kept back parks the issue with the tree it was proven on.
// While that tree stands, the issue's next pass publishes the PASS without spawning its
// executor again; once the tree moved, the executor runs as for any open issue.
TEST(IssuePipeline, AHeldPassIsPublishedOnTheNextPassWithoutTheExecutor) {
    for (const bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "tree moved" : "tree unchanged");
        Pipeline p;
        p.manifest("true");
        p.work();
        script_rate_limit(p.r.rig.linear);
        script_rate_limit(p.r.rig.linear);
        ASSERT_TRUE(p.run().has_value());
        ASSERT_THAT(p.progress.escalations,
                    ElementsAre("ENG-1: Linear rate limit — вердикт не опубликован, гейт "
                                "исправен; ждём окно"));
        ASSERT_THAT(p.state.records.done_set, IsEmpty());
        if (moved) {
            p.r.repos.write(p.worktree, "src/lib.sh", "implemented by hand\n");
            p.r.repos.commit(p.worktree, "by hand");
        }
        script_state_change(p.r.rig.linear);
        const std::size_t verifications = p.r.rig.rows_of("verify-cache-hit").size() +
                                          p.r.rig.rows_of("verify-cache-miss").size();

        // The next sweep's wave: a spawned executor stops the run, so the wave ends there.
        std::stop_source stop;
        p.context.stop = stop.get_token();
        std::vector<std::string> spawned;
        PlanItem item;
        item.issue.identifier = kIssue;
        item.repository = "repo";
        item.wave = 0;
        auto results = kivo_test::play_orchestrator(
            p.orch, [&] { return run_wave_items(p.state, {item}); },
            [&](orchestrator::OrchestratorOp& op) {
                if (auto* spawn = std::get_if<orchestrator::SpawnOp>(&op)) {
                    spawned.push_back(spawn->spec.key);
                    stop.request_stop();
                }
            });
        if (moved) {
            EXPECT_THAT(spawned, testing::SizeIs(1));
            continue;
        }
        EXPECT_THAT(spawned, IsEmpty());
        ASSERT_TRUE(results.has_value()) << results.error().to_string();
        ASSERT_EQ(results->size(), 1u);
        EXPECT_EQ((*results)[0].issue, kIssue);
        EXPECT_EQ((*results)[0].state, orchestrator::SessionState::done);

        ASSERT_TRUE(p.run().has_value());
        EXPECT_EQ(p.state.records.done_set, Set{kIssue});
        EXPECT_EQ(p.progress.outcomes.at(kIssue), IssueOutcome::verified(Verdict::Pass));
        EXPECT_THAT(p.r.rig.rows_of("verify-pass"),
                    ElementsAre("Детерминированная проверка пройдена"));
        EXPECT_EQ(p.history().back(), "Pass Детерминированная проверка пройдена");
        // The stored PASS was published; nothing was verified again.
        EXPECT_EQ(p.r.rig.rows_of("verify-cache-hit").size() +
                      p.r.rig.rows_of("verify-cache-miss").size(),
                  verifications);
        EXPECT_FALSE(std::filesystem::exists(p.worktree));
    }
}

// A tree no proof may judge (tracked changes left uncommitted, a commit the issue's branch
// cannot take, a branch with no commit of its own) is refused before anything runs, with merge
// on as with it off: the issue goes
// back to a fix with the reason, and the refusal is its own stage in the journal, the verify
// history, the outcome and, at the cap, the escalation. The tracker is not moved.
TEST(IssuePipeline, ARefusedProofGoesBackToAFixAsItsOwnStage) {
    struct Case {
        std::string name;
        bool merge;
        std::function<void(Pipeline&)> leave;
        std::function<std::string(Pipeline&)> reason;
    };
    const auto unstaged = [](Pipeline& p) { p.r.repos.write(p.worktree, "src/lib.sh", "wip\n"); };
    const auto off_branch = [](Pipeline& p) {
        p.r.repos.git(p.worktree, {"checkout", "-q", "-b", "side", "main"});
        p.r.repos.write(p.worktree, "src/other.sh", "elsewhere\n");
        p.r.repos.commit(p.worktree, "elsewhere");
    };
    const auto uncommitted = [](Pipeline&) { return uncommitted_refusal({"src/lib.sh"}); };
    const auto head_off = [](Pipeline& p) {
        return fmt::format(texts::kHeadOffBranch, "kivo/ENG-1",
                           p.r.repos.git(p.worktree, {"rev-parse", "HEAD"}), "ветке side");
    };
    // The executor committed nothing and left its work as a new file.
    const auto untracked = [](Pipeline& p) {
        p.r.repos.git(p.worktree, {"reset", "-q", "--hard", "main"});
        p.r.repos.write(p.worktree, "new.sh", "wip\n");
    };
    // ... and the base went on meanwhile: the branch is behind it with nothing of its own.
    const auto untracked_behind = [untracked](Pipeline& p) {
        untracked(p);
        p.r.repos.write(p.r.repos.repo(), "elsewhere.txt", "another issue\n");
        p.r.repos.commit(p.r.repos.repo(), "another issue");
    };
    const auto no_own_commit = [](Pipeline&) {
        return fmt::format(texts::kNoOwnCommit, "kivo/ENG-1",
                           ", в worktree не закоммичены: new.sh");
    };
    const Case cases[] = {
        {"an unstaged change, merge on", true, unstaged, uncommitted},
        {"an unstaged change, merge off", false, unstaged, uncommitted},
        {"a commit off the branch, merge on", true, off_branch, head_off},
        {"a commit off the branch, merge off", false, off_branch, head_off},
        {"no commit and a new file, merge on", true, untracked, no_own_commit},
        {"no commit and a new file, merge off", false, untracked, no_own_commit},
        {"no commit, a new file and a base that went on, merge on", true, untracked_behind,
         no_own_commit},
        {"no commit, a new file and a base that went on, merge off", false, untracked_behind,
         no_own_commit},
    };
    for (const Case& c : cases) {
        for (const std::uint32_t cap : {3u, 0u}) {
            SCOPED_TRACE(testing::Message() << c.name << ", cap " << cap);
            Pipeline p;
            p.manifest("true");
            p.context.merge_enabled = c.merge;
            p.context.fix_cap = cap;
            p.work();
            c.leave(p);
            const std::string reason = c.reason(p);
            const std::string base_head = p.r.repos.git(p.r.repos.repo(), {"rev-parse", "HEAD"});

            ASSERT_TRUE(p.run().has_value());

            const RunRecords& rec = p.state.records;
            EXPECT_EQ(p.progress.outcomes.at(kIssue), IssueOutcome::refused());
            EXPECT_EQ(outcome_text(p.progress.outcomes.at(kIssue)), "refused");
            EXPECT_EQ(rec.rework_set, Set{kIssue});
            EXPECT_EQ(rec.verify_feedback.at(kIssue),
                      (FixFeedback{.kind = FixFeedback::Kind::proof_refused, .text = reason}));
            EXPECT_THAT(p.r.rig.rows_of("proof-refused"), ElementsAre("ENG-1: " + reason));
            ASSERT_EQ(p.progress.verify_history.size(), 1u);
            EXPECT_EQ(attempt_verdict_text(p.progress.verify_history[0]), "refused");
            EXPECT_EQ(p.progress.verify_history[0].reason,
                      util::collapse_redact_cut(reason, util::kCheckDetailsHiddenNotice, 240));
            // The row says whether a fix wave follows or the cap ended the issue's waves.
            EXPECT_EQ(p.events.back(),
                      cap > 0 ? "proof-refused | Proof отказан без прогона suite — фикс-волна"
                              : "proof-refused | Proof отказан без прогона suite — фикс-волн "
                                "больше не будет: cap исчерпан, нужен человек");
            // Nothing was verified, merged or told to the tracker.
            EXPECT_THAT(p.r.rig.rows_of("verify-cache-miss"), IsEmpty());
            EXPECT_THAT(p.r.rig.rows_of("verify-cache-bypass"), IsEmpty());
            EXPECT_THAT(p.r.rig.rows_of("merge-escalation"), IsEmpty());
            EXPECT_EQ(p.r.rig.linear.fake.request_count(), 0u);
            EXPECT_EQ(p.r.repos.git(p.r.repos.repo(), {"rev-parse", "HEAD"}), base_head);
            if (cap > 0) {
                EXPECT_EQ(rec.fix_waves.at(kIssue), 1u);
                EXPECT_THAT(rec.failed_set, IsEmpty());
                EXPECT_THAT(p.progress.escalations, IsEmpty());
            } else {
                EXPECT_EQ(rec.failed_set, Set{kIssue});
                EXPECT_THAT(p.progress.escalations,
                            ElementsAre("ENG-1: proof отказан без прогона suite после 0 "
                                        "фикс-волн (cap 0)"));
            }
            EXPECT_TRUE(std::filesystem::exists(p.worktree));
        }
    }
}

// A fix wave that leaves the tree as the proof refused it (the same commit, the same change
// beside it, the issue's branch where it was) is refused again at once with the same reason:
// no review, no coverage judge. A fix that mends it (commits the change, or moves the branch
// onto the refused HEAD, which changes no file) is reviewed, judged and proved again.
TEST(IssuePipeline, ATreeLeftAsTheProofRefusedItIsRefusedAgainWithoutAReviewOrAJudge) {
    using RV = ReviewVerdict;
    struct Case {
        std::string name;
        std::function<void(Pipeline&)> leave;
        std::function<void(Pipeline&)> mend;
    };
    const Case cases[] = {
        {"an unstaged change",
         [](Pipeline& p) { p.r.repos.write(p.worktree, "src/lib.sh", "wip\n"); },
         [](Pipeline& p) { p.r.repos.commit(p.worktree, "wip committed"); }},
        {"a commit off the branch",
         [](Pipeline& p) {
             p.r.repos.git(p.worktree, {"checkout", "-q", "-b", "side", "main"});
             p.r.repos.write(p.worktree, "src/other.sh", "elsewhere\n");
             p.r.repos.commit(p.worktree, "elsewhere");
         },
         [](Pipeline& p) { p.r.repos.git(p.worktree, {"branch", "-f", "kivo/ENG-1", "HEAD"}); }},
        {"no commit and a new file",
         [](Pipeline& p) {
             p.r.repos.git(p.worktree, {"reset", "-q", "--hard", "main"});
             p.r.repos.write(p.worktree, "new.sh", "wip\n");
         },
         [](Pipeline& p) { p.r.repos.commit(p.worktree, "new file committed"); }},
    };
    for (const Case& c : cases) {
        for (const bool merge : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (merge ? ", merge on" : ", merge off"));
            Pipeline p;
            p.manifest("true");
            p.context.merge_enabled = merge;
            p.context.review_enabled = true;
            p.context.coverage_enabled = true;
            auto reviewer = std::make_shared<kivo_test::ScriptedReviewer>(
                std::vector<RV>{RV::clean(), RV::clean()}, std::nullopt);
            p.context.reviewer = reviewer;
            p.judge_answer =
                R"({"schema_version":"1","issue":"ENG-1","status":"covered","findings":[],)"
                R"("nominated_tests":[]})";
            std::size_t judges = 0;
            p.on_spawn = [&judges](const std::string&) { ++judges; };
            p.work();
            c.leave(p);

            ASSERT_TRUE(p.run().has_value());
            const auto refused = p.r.rig.rows_of("proof-refused");
            ASSERT_THAT(refused, testing::SizeIs(1));
            EXPECT_EQ(reviewer->calls.size(), 1u);
            EXPECT_EQ(judges, 1u);

            // The fix wave changes nothing.
            ASSERT_TRUE(p.run().has_value());
            EXPECT_THAT(p.r.rig.rows_of("no-change-proof-refused"),
                        ElementsAre("ENG-1: после отказа proof коммит и дерево не изменились — "
                                    "отказ повторён без review и coverage"));
            EXPECT_THAT(p.r.rig.rows_of("proof-refused"), ElementsAre(refused[0], refused[0]));
            EXPECT_EQ(reviewer->calls.size(), 1u);
            EXPECT_EQ(judges, 1u);
            EXPECT_EQ(p.progress.outcomes.at(kIssue), IssueOutcome::refused());
            EXPECT_EQ(p.state.records.fix_waves.at(kIssue), 2u);
            EXPECT_EQ(p.state.records.verify_feedback.at(kIssue).kind,
                      FixFeedback::Kind::proof_refused);
            ASSERT_EQ(p.progress.verify_history.size(), 2u);
            EXPECT_EQ(attempt_verdict_text(p.progress.verify_history[1]), "refused");

            // The next fix mends it.
            c.mend(p);
            if (merge) {
                script_state_change(p.r.rig.linear);
            } else {
                script_released(p.r.rig.linear);
            }
            ASSERT_TRUE(p.run().has_value());
            EXPECT_EQ(p.progress.outcomes.at(kIssue), IssueOutcome::verified(Verdict::Pass));
            EXPECT_EQ(reviewer->calls.size(), 2u);
            EXPECT_EQ(judges, 2u);
            EXPECT_THAT(p.r.rig.rows_of("proof-refused"), testing::SizeIs(2));
            EXPECT_THAT(p.r.rig.rows_of("no-change-proof-refused"), testing::SizeIs(1));
        }
    }
}

// With merge off, what is verified is what a person merges: the commit on the issue's branch,
// without the files beside it. A fix committed off the branch where the branch fast-forwards
// to it is taken onto it; an untracked file the suite needs fails it, named.
TEST(IssuePipeline, WithMergeOffTheIssuesBranchIsVerifiedWithoutTheFilesBesideIt) {
    {
        SCOPED_TRACE("a fix on a detached HEAD");
        Pipeline p;
        p.manifest("test -e fix.txt");
        p.work();
        p.r.repos.git(p.worktree, {"checkout", "-q", "--detach"});
        p.r.repos.write(p.worktree, "fix.txt", "fix\n");
        const std::string fix = p.r.repos.commit(p.worktree, "fix");
        script_released(p.r.rig.linear);

        ASSERT_TRUE(p.run().has_value());

        EXPECT_EQ(p.progress.outcomes.at(kIssue), IssueOutcome::verified(Verdict::Pass));
        EXPECT_THAT(p.r.rig.rows_of("issue-branch-taken"), testing::SizeIs(1));
        // The branch a person merges holds the fix; the worktree went with the pass.
        EXPECT_EQ(p.r.repos.git(p.r.repos.repo(), {"rev-parse", "kivo/ENG-1"}), fix);
        EXPECT_FALSE(std::filesystem::exists(p.worktree));
    }
    {
        SCOPED_TRACE("an untracked file the suite needs");
        Pipeline p;
        p.manifest("test -e needed.txt");
        p.work();
        p.r.repos.write(p.worktree, "needed.txt", "needed\n");
        script_released(p.r.rig.linear);
        script_released(p.r.rig.linear);

        ASSERT_TRUE(p.run().has_value());

        EXPECT_EQ(p.progress.outcomes.at(kIssue), IssueOutcome::verified(Verdict::Fail));
        EXPECT_THAT(p.state.records.verify_feedback.at(kIssue).text,
                    StartsWith("not committed: needed.txt\n"));
        EXPECT_EQ(kivo_test::read_text_file(p.worktree + "/needed.txt"), "needed\n");
    }
}

// A reviewer that stays unavailable is told once per issue, however many fix waves meet it.
TEST(IssuePipeline, AReviewThatDidNotHappenIsEscalatedOncePerIssue) {
    using RV = ReviewVerdict;
    Pipeline p;
    p.manifest("exit 3");
    p.work();
    p.context.review_enabled = true;
    p.context.reviewer = std::make_shared<kivo_test::ScriptedReviewer>(
        std::vector<RV>{RV::error("codex exit Some(1): a"), RV::error("codex exit Some(1): b"),
                        RV::error("codex exit Some(1): c")},
        std::nullopt);
    for (int pass = 1; pass <= 3; ++pass) {
        SCOPED_TRACE(pass);
        script_released(p.r.rig.linear);
        ASSERT_TRUE(p.run().has_value());
    }
    EXPECT_THAT(p.progress.escalations,
                ElementsAre("ENG-1: ревью не состоялось — ревьюер недоступен (codex exit "
                            "Some(1): a); изменение не просмотрено"));
    EXPECT_THAT(p.r.rig.rows_of("review-skipped-codex-unavailable"), testing::SizeIs(3));
}

// With the merge switch on, the merge proof decides: a merged branch is a Pass (the base
// fast-forwarded); an unfinished proof escalates with its reason in the verify history. Without
// a worktree provider the runner verifies the shared checkout itself.
TEST(IssuePipeline, TheMergeProofDecidesWhenMergingWithAProvider) {
    {
        SCOPED_TRACE("merged");
        Pipeline p;
        p.manifest("true");
        p.context.merge_enabled = true;
        p.work();
        script_state_change(p.r.rig.linear);
        ASSERT_TRUE(p.run().has_value());
        EXPECT_EQ(p.progress.outcomes.at(kIssue), IssueOutcome::verified(Verdict::Pass));
        EXPECT_EQ(p.state.records.done_set, Set{kIssue});
        EXPECT_THAT(p.r.rig.rows_of("merge-pass"), testing::SizeIs(1));
        EXPECT_EQ(p.r.repos.git(p.r.repos.repo(), {"log", "-1", "--format=%s"}), "implementation");
        EXPECT_THAT(p.history(), ElementsAre("Pass Детерминированная проверка пройдена"));
    }
    {
        SCOPED_TRACE("escalated");
        Pipeline p;
        p.manifest("true");
        p.context.merge_enabled = true;
        p.work();
        p.r.repos.git(p.r.repos.repo(), {"checkout", "-q", "-b", "develop"});
        ASSERT_TRUE(p.run().has_value());
        const std::string reason =
            "base-чекаут не на main (HEAD=develop) — merge отменён, ветка kivo/ENG-1 осталась";
        EXPECT_EQ(p.progress.outcomes.at(kIssue), IssueOutcome::verified(Verdict::Error));
        EXPECT_EQ(p.state.records.rework_set, Set{kIssue});
        EXPECT_EQ(p.state.records.failed_set, Set{kIssue});
        EXPECT_THAT(p.progress.escalations,
                    ElementsAre("ENG-1: authoritative merge-proof — " + reason));
        EXPECT_THAT(p.history(), ElementsAre("Error Merge-proof не завершён: " + reason));
        EXPECT_TRUE(std::filesystem::exists(p.worktree));
    }
    {
        SCOPED_TRACE("no provider");
        Pipeline p;
        p.manifest("true");
        p.context.merge_enabled = true;
        p.context.worktrees = nullptr;
        script_released(p.r.rig.linear);
        ASSERT_TRUE(p.run().has_value());
        EXPECT_EQ(p.progress.outcomes.at(kIssue), IssueOutcome::verified(Verdict::Pass));
        EXPECT_THAT(p.r.rig.rows_of("merge-pass"), IsEmpty());
        EXPECT_THAT(p.events, testing::Contains(StartsWith("verify | Verify: suite")));
    }
}

}  // namespace
}  // namespace kivo_core::scheduler
