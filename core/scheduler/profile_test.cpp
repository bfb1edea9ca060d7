/*
 * Runs the profile selection against real git repositories and a real run store: ranking two
 * profiles, listing a branch's changed files, classifying them, and recording the outcome. The
 * tests follow the data's own path, from commits in a worktree through changed_files_vs_main and
 * select_diff_profile to select_profile_before_review, which writes telemetry and a journal row.
 * Where the number of git runs matters, a shim on git logs its arguments to a file that the test
 * reads back. The remembered file lists outlive a single call, so a test that needs git to run
 * again must first move main or HEAD, or make the ref files unable to answer.
 */
#include "core/scheduler/profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/store/gate_store.h"
#include "core/util/text.h"
#include "tests/support/db_probe.h"
#include "tests/support/git_repos.h"

namespace kivo_core::scheduler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Files = std::vector<std::string>;
using P = VerifyProfile;

TEST(Profile, StrongerProfileRanksFullThenContractThenDocs) {
    // Because the strongest comes first, the expected answer is the entry at the smaller index:
    // docs_content (2) with contract (1) gives order[1], contract. The nine pairs include both
    // argument orders, so the function must be symmetric.
    const P order[] = {P::full, P::contract, P::docs_content};  // strongest first
    for (std::size_t a = 0; a < 3; ++a) {
        for (std::size_t b = 0; b < 3; ++b) {
            EXPECT_EQ(stronger_profile(order[a], order[b]), order[std::min(a, b)])
                << verify::verify_profile_name(order[a]) << " "
                << verify::verify_profile_name(order[b]);
        }
    }
}

TEST(Profile, ChangedFilesAreMeasuredFromMainElseOriginMain) {
    kivo_test::GitRepos git;
    const std::string& repo = git.repo();
    const std::string wt = git.add_worktree("ENG-1", "kivo/ENG-1");
    // The names are chosen for the parsing and the sort. With -z git separates names by NUL and
    // does not quote them, so a space or a line break inside a name survives the split. The order
    // is bytewise, which puts "B.md" before "docs/..." since 'B' is 0x42 and 'd' is 0x64.
    git.write(wt, "z.md", "z");
    git.write(wt, "docs/a b.md", "spaces");
    git.write(wt, "docs/new\nline.md", "newline");
    git.write(wt, "B.md", "upper");
    git.commit(wt, "work");
    // Work on main after the branch point is not the branch's change.
    git.write(repo, "main-only.md", "m");
    git.commit(repo, "main moves on");
    EXPECT_EQ(changed_files_vs_main(wt),
              (Files{"B.md", "docs/a b.md", "docs/new\nline.md", "z.md"}));

    // Nothing committed yet: an empty list, not a failure.
    const std::string idle = git.add_worktree("ENG-2", "kivo/ENG-2");
    // A diff without changes still exits with status 0 and prints nothing, so profile_git gives an
    // empty string rather than none, and the split drops its empty piece.
    EXPECT_EQ(changed_files_vs_main(idle), Files{});

    // Without a local main, origin/main is the base.
    git.add_origin();
    // Committed after origin was set up, this file leaves origin/main one commit behind main,
    // which lets the two bases give different lists.
    git.write(repo, "after-push.md", "p");
    git.commit(repo, "not pushed");
    // Both bases exist: main comes first (origin/main would add the unpushed commit).
    EXPECT_EQ(changed_files_vs_main(repo), Files{});
    // With no branch called main, the direct "main...HEAD" diff fails and so does the merge-base
    // with main; the loop then reaches origin/main. HEAD is two commits ahead of it, hence both
    // files in the list below.
    git.git(repo, {"branch", "-m", "main", "trunk"});
    git.write(repo, "trunk.md", "t");
    git.commit(repo, "on trunk");
    EXPECT_EQ(changed_files_vs_main(repo), (Files{"after-push.md", "trunk.md"}));

    // Neither: no base, no measure.
    git.git(repo, {"remote", "remove", "origin"});
    // Both candidates fail to give a merge base, so the function returns before a second diff.
    // None must stay distinct from an empty list: the caller turns none into the full profile with
    // its own reason.
    EXPECT_EQ(changed_files_vs_main(repo), std::nullopt);
    // Git cannot run in a directory that does not exist, which ends in none as well.
    EXPECT_EQ(changed_files_vs_main(git.dir() / "missing"), std::nullopt);

    // A git that hangs is cut off at the limit.
    git.git(repo, {"branch", "-m", "trunk", "main"});
    // The list for this worktree was remembered at the top of the test, but main has gained
    // commits since, so the key differs and git really starts. Were main still at the old commit,
    // the memory would answer and the hang would go unnoticed. Only diff sleeps: merge-base still
    // answers after the first diff is cut off, and the second diff hangs too, so the call can take
    // about two limits, as the limit bounds one git run.
    git.isolated().put_git_shim("case \"$1\" in diff) exec sleep 600 ;; esac");
    EXPECT_EQ(changed_files_vs_main(wt, {.limit = 2s}), std::nullopt);
}

// A branch of main is measured by one git, with the list the merge base gives; a branch whose
// base is origin/main alone still finds it.
TEST(Profile, ABranchOfMainIsMeasuredByOneGit) {
    kivo_test::GitRepos git;
    const std::string wt = git.add_worktree("ENG-1", "kivo/ENG-1");
    git.write(wt, "work.md", "w");
    git.commit(wt, "work");
    git.write(git.repo(), "main-only.md", "m");
    git.commit(git.repo(), "main moves on");
    const std::string calls = git.dir() / "calls";
    // Installed after the set-up commits, so the log holds just the gits of the measurement.
    git.isolated().put_git_shim("echo \"$*\" >> '" + calls + "'");
    EXPECT_EQ(changed_files_vs_main(wt), Files{"work.md"});
    // The exact text shows that no merge-base ran, and that reading the two commits for the key
    // started no git either.
    EXPECT_EQ(kivo_test::read_text_file(calls),
              "diff --name-only --no-renames -z main...HEAD\n");
}

// The list depends on main's commit and HEAD's alone: asked again with neither moved it is the
// list already read, with no git started; a commit on either side is read afresh.
TEST(Profile, ChangedFilesAreReadAgainOnlyWhenMainOrHeadMoved) {
    kivo_test::GitRepos git;
    const std::string wt = git.add_worktree("ENG-1", "kivo/ENG-1");
    git.write(wt, "a.md", "a");
    // Kept so that a later step can merge this commit alone into main, without the branch's second
    // one.
    const std::string first = git.commit(wt, "a");
    const std::string calls = git.dir() / "calls";
    git.isolated().put_git_shim("echo \"$*\" >> '" + calls + "'");
    // The gits one measure starts.
    const auto gits = [&] {
        // Reading also clears the log, so the next reading starts from nothing. The steps that
        // expect no git rely on a missing log reading as an empty string; fs::remove does not mind
        // the file being absent.
        const std::string seen = kivo_test::read_text_file(calls);
        fs::remove(calls);
        return seen;
    };
    const std::string diff = "diff --name-only --no-renames -z main...HEAD\n";
    struct Step {
        std::string name;
        std::function<void()> change;
        Files files;
        // The expected log of the measurement; empty means the remembered list answered.
        std::string gits;
    };
    // The steps build on one repository, so their order matters. A new commit on main leaves the
    // list alone but changes the key, and git runs again. Merging the branch's first commit into
    // main moves the merge base up to that commit: a.md is no longer a difference and only b.md
    // remains.
    const Step steps[] = {
        {"first reading", [] {}, {"a.md"}, diff},
        {"nothing moved", [] {}, {"a.md"}, ""},
        {"a commit on the branch",
         [&] {
             git.write(wt, "b.md", "b");
             git.commit(wt, "b");
         },
         {"a.md", "b.md"},
         diff},
        {"nothing moved since", [] {}, {"a.md", "b.md"}, ""},
        {"main moved on its own",
         [&] {
             git.write(git.repo(), "m.md", "m");
             git.commit(git.repo(), "m");
         },
         {"a.md", "b.md"},
         diff},
        {"main took the branch's first commit",
         [&] { git.git(git.repo(), {"merge", "-q", "--no-edit", first}); },
         {"b.md"},
         diff},
        {"nothing moved at last", [] {}, {"b.md"}, ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        // Throws away the gits that the change itself ran. It has to stand between the change and
        // the measurement, or a commit's own commands would be counted as the measurement's.
        gits();
        EXPECT_EQ(changed_files_vs_main(wt), step.files);
        EXPECT_EQ(gits(), step.gits);
    }
}

// Where the files cannot say which commits main and HEAD are, git reads the list every time.
TEST(Profile, ChangedFilesAreRememberedOnlyWhereTheRefFilesAnswer) {
    struct Case {
        std::string name;
        std::function<void(kivo_test::GitRepos&)> setup;
        bool remembered;
    };
    // Packed refs can still be read from the files. A configured ref storage makes the reader give
    // up even when it names "files". A tag called main makes the bare name ambiguous, and git
    // prefers a tag to a branch there, so the branch's commit would not be a sound key even though
    // both point to the same commit here.
    const Case cases[] = {
        {"packed refs", [](kivo_test::GitRepos& g) { g.git(g.repo(), {"pack-refs", "--all"}); },
         true},
        {"a ref storage named in the configuration",
         [](kivo_test::GitRepos& g) {
             g.git(g.repo(), {"config", "extensions.refStorage", "files"});
         },
         false},
        {"a tag named main",
         [](kivo_test::GitRepos& g) { g.git(g.repo(), {"tag", "main", "main"}); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kivo_test::GitRepos git;
        const std::string wt = git.add_worktree("ENG-1", "kivo/ENG-1");
        git.write(wt, "a.md", "a");
        git.commit(wt, "a");
        // Before the shim goes in, so that the git commands of the set-up stay out of the log.
        c.setup(git);
        const std::string calls = git.dir() / "calls";
        git.isolated().put_git_shim("echo \"$*\" >> '" + calls + "'");
        const std::string diff = "diff --name-only --no-renames -z main...HEAD\n";
        EXPECT_EQ(changed_files_vs_main(wt), Files{"a.md"});
        EXPECT_EQ(changed_files_vs_main(wt), Files{"a.md"});
        // Two measurements with nothing moved between them: one logged diff when the first answer
        // was remembered, two when no key could be formed. The list is the same either way.
        EXPECT_EQ(kivo_test::read_text_file(calls), c.remembered ? diff : diff + diff);
    }
}

// A file moved into the docs leaves its old place as well: the old path counts as changed,
// so an implementation file moved out of the code can never pass for a docs-only change.
TEST(Profile, ARenamedFileIsChangedUnderBothItsPaths) {
    kivo_test::GitRepos git;
    // Committed on main before the branch exists, so that the branch's diff sees a move and not
    // just a new file.
    git.write(git.repo(), "src/lib.rs", "fn main() {}\n");
    git.commit(git.repo(), "code");
    const std::string wt = git.add_worktree("ENG-1", "kivo/ENG-1");
    // git mv does not create the target directory.
    std::filesystem::create_directories(wt + "/docs");
    git.git(wt, {"mv", "src/lib.rs", "docs/lib.md"});
    git.commit(wt, "moved");
    // With rename detection git would name just docs/lib.md, which the docs scope alone could
    // cover. --no-renames reports a deletion and an addition, so src/lib.rs stays in the list.
    EXPECT_EQ(changed_files_vs_main(wt), (Files{"docs/lib.md", "src/lib.rs"}));
}

// docs/api.md falls under both scopes on purpose, to show that contract wins over docs_content.
// Paths such as src/x.cpp fall under neither and lead to full.
verify::VerifyManifest test_manifest() {
    return {
        .version = 1,
        .suite = {{"make", "test"}},
        .profiles = {.docs_content = verify::ProfileRecipe{.include = {"docs/**"}},
                     .contract = verify::ProfileRecipe{.include = {"agent/**", "docs/api.md"}}}};
}

TEST(Profile, DiffSelectionReasons) {
    // Its pre_profile is left at the default, which does not hold the diff to the declared paths:
    // docs/guide.md is accepted below although this scope lists no path at all.
    const DeclaredDocsScope none{.reason = "нет явного exclusive docs-content scope"};
    const DeclaredDocsScope declared{.reason = "явный docs-content scope: docs/a.md",
                                     .pre_profile = P::docs_content,
                                     .paths = {"docs/a.md"}};
    struct Case {
        DeclaredDocsScope scope;
        Files files;
        P profile;
        std::string reason;
    };
    // In the declared case with docs/b.md the manifest alone would say docs_content; the
    // undeclared path raises it to full with the scope's own reason. An empty list cannot leave
    // the declared scope, so the manifest's verdict stands there, and that is full: no files is
    // not taken for a docs-only change.
    const Case cases[] = {
        {none, {}, P::full, "неизвестная/смешанная поверхность — full fallback"},
        {none, {"docs/guide.md"}, P::docs_content, "committed diff целиком docs-content"},
        {none,
         {"docs/guide.md", "src/x.cpp"},
         P::full,
         "неизвестная/смешанная поверхность — full fallback"},
        {none,
         {"agent/prompt.md", "docs/guide.md"},
         P::contract,
         "committed diff затрагивает agent/product contract"},
        {none, {"docs/api.md"}, P::contract, "committed diff затрагивает agent/product contract"},
        {declared, {"docs/a.md"}, P::docs_content, "committed diff целиком docs-content"},
        {declared,
         {"docs/a.md", "docs/b.md"},
         P::full,
         "committed diff вышел за заявленный docs-scope"},
        {declared, {}, P::full, "неизвестная/смешанная поверхность — full fallback"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(select_diff_profile(test_manifest(), c.scope, c.files),
                  (ProfileSelection{.files = c.files, .reason = c.reason, .profile = c.profile}))
            << testing::PrintToString(c.files);
    }
}

// A context of run "goal-1" over the repositories of `git`, journalling into their directory.
void wire_run(RunnerContext& context, const kivo_test::GitRepos& git) {
    context.store = kivo_test::open_run_store(git.dir() / "core.db");
    context.run_id = "goal-1";
    // Together with the repository name "repo" that the tests pass, this must lead to git.repo(),
    // where they write the manifest.
    context.repo_base = git.dir().path();
}

TEST(Profile, SelectionBeforeReviewRecordsAndJournalsEveryOutcome) {
    kivo_test::GitRepos git;
    RunnerContext context;
    wire_run(context, git);
    const std::string wt = git.add_worktree("ENG-1", "kivo/ENG-1");
    git.write(wt, "docs/a.md", "a");
    git.write(wt, "docs/b.md", "b");
    git.commit(wt, "docs");
    std::vector<ProofIssueFact> telemetry;

    // The manifest is read from the repository's own checkout, not from the worktree.
    git.write(wt, ".kivo/verify.toml", "not toml [");
    // Loaded while the checkout has no manifest yet, to obtain the very error text that the first
    // case's reason must end with.
    const auto missing = verify::load_verify_manifest(git.repo());
    ASSERT_FALSE(missing.has_value());
    const std::string no_manifest =
        "verify manifest не читается — full fallback: " + missing.error();
    const DeclaredDocsScope declared_a{.reason = "явный docs-content scope: docs/a.md",
                                       .pre_profile = P::docs_content,
                                       .paths = {"docs/a.md"}};
    const DeclaredDocsScope declared_ab{.reason = "явный docs-content scope: docs/a.md, docs/b.md",
                                        .pre_profile = P::docs_content,
                                        .paths = {"docs/a.md", "docs/b.md"}};
    struct Case {
        std::string setup;  // "", "manifest" or "no base"
        std::optional<DeclaredDocsScope> declared;
        ProfileSelection want;
    };
    // The cases share one repository, so the order matters: the manifest is absent for the first
    // and stays once written, and main disappears only for the last. Fields left out of the
    // expected selection keep their defaults, no files and the full profile.
    const Case cases[] = {
        {"", std::nullopt, {.reason = no_manifest}},
        {"manifest",
         std::nullopt,
         {.files = {"docs/a.md", "docs/b.md"},
          .reason = "committed diff целиком docs-content",
          .profile = P::docs_content}},
        {"manifest",
         declared_ab,
         {.files = {"docs/a.md", "docs/b.md"},
          .reason = "committed diff целиком docs-content",
          .profile = P::docs_content}},
        {"manifest",
         declared_a,
         {.files = {"docs/a.md", "docs/b.md"},
          .reason = "committed diff вышел за заявленный docs-scope"}},
        {"no base", declared_a, {.reason = "committed diff не читается — full fallback"}},
    };
    std::vector<std::string> journal;
    for (const Case& c : cases) {
        if (c.setup == "manifest") {
            git.write(git.repo(), ".kivo/verify.toml",
                      "version = 1\nsuite = [[\"make\", \"test\"]]\n"
                      "[profiles.docs_content]\ninclude = [\"docs/**\"]\n");
        }
        // No origin was ever added, so without main there is no base. The list remembered from the
        // earlier cases does not answer either, since its key needs main's commit.
        if (c.setup == "no base") git.git(git.repo(), {"branch", "-m", "main", "trunk"});
        EXPECT_EQ(select_profile_before_review(context, telemetry, "ENG-1", "repo", wt, c.declared),
                  c.want)
            << c.want.reason;
        std::string files;
        for (const auto& f : c.want.files) files += (files.empty() ? "" : ", ") + f;
        journal.push_back("ENG-1: " + std::string(verify::verify_profile_name(c.want.profile)) +
                          " [" + files + "] — " + c.want.reason);
        // One entry after every case although the vector is shared: recording replaces the issue's
        // telemetry, while the journal gains a row each time.
        EXPECT_EQ(telemetry, (std::vector<ProofIssueFact>{
                                 {"ENG-1", std::string(verify::verify_profile_name(c.want.profile)),
                                  "not_applicable", c.want.reason}}));
    }

    auto state = context.store->load_run_state("goal-1");
    ASSERT_TRUE(state.has_value());
    std::vector<std::string> rows;
    for (const auto& row : state->actions) {
        EXPECT_EQ(row.decision, "proof-profile");
        rows.push_back(row.why);
    }
    // Compared as whole lists, so the rows must also come back in the order they were written.
    EXPECT_EQ(rows, journal);
    EXPECT_EQ(journal.front(), "ENG-1: full [] — " + no_manifest);
}

// The changed files' names are the agent's to choose: the row quotes a bounded, single-line
// list, and none that announces a credential, even across a line break.
TEST(Profile, TheJournalQuotesTheChangedFilesBoundedAndChecked) {
    struct Case {
        std::vector<std::string> names;
        std::string quoted;
    };
    std::vector<std::string> many;
    std::string many_quoted;
    // Each name has 33 characters, so the joined list has 40 * 33 + 39 * 2 = 1398, well past the
    // 400 that a row quotes.
    for (int i = 0; i < 40; ++i) {
        many.push_back(fmt::format("src/module_{:02}_with_a_long_name.rs", i));
    }
    std::ranges::sort(many);
    for (const auto& name : many) many_quoted += (many_quoted.empty() ? "" : ", ") + name;
    // The limit repeats kJournalFilesChars, which is private to the implementation; the two must
    // change together.
    many_quoted = kivo_core::util::cut_chars(many_quoted, 400);
    // Makes sure that the expected text was really cut, otherwise the case would prove nothing
    // about the bound.
    ASSERT_TRUE(many_quoted.ends_with("…"));
    const Case cases[] = {
        {{"docs/Bearer\nsk-live-123.md"},
         "Подробности проверки скрыты: строка может содержать секрет"},
        {{"docs/a\nb.md"}, "docs/a b.md"},
        {many, many_quoted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quoted);
        // A fresh repository and store for each case, which is why exactly one journal row is
        // expected below.
        kivo_test::GitRepos git;
        RunnerContext context;
        wire_run(context, git);
        git.write(git.repo(), ".kivo/verify.toml", "version = 1\nsuite = [[\"make\", \"test\"]]\n");
        const std::string wt = git.add_worktree("ENG-1", "kivo/ENG-1");
        for (const auto& name : c.names) git.write(wt, name, "x");
        git.commit(wt, "files");
        std::vector<ProofIssueFact> telemetry;

        const auto selection =
            select_profile_before_review(context, telemetry, "ENG-1", "repo", wt, std::nullopt);
        ASSERT_TRUE(selection.has_value());
        // The bound and the redaction apply to the journal's quotation; the returned selection
        // keeps all the names.
        ASSERT_EQ(selection->files.size(), c.names.size());

        auto state = context.store->load_run_state("goal-1");
        ASSERT_TRUE(state.has_value());
        ASSERT_EQ(state->actions.size(), 1u);
        // The label and the reason are taken from the selection itself, so this comparison pins
        // down just the quoted list.
        EXPECT_EQ(state->actions[0].why,
                  "ENG-1: " + std::string(verify::verify_profile_name(selection->profile)) + " [" +
                      c.quoted + "] — " + selection->reason);
    }
}

TEST(Profile, AStoppedRunSelectsNothingAndJournalsNothing) {
    kivo_test::GitRepos git;
    RunnerContext context;
    wire_run(context, git);
    git.write(git.repo(), ".kivo/verify.toml", "version = 1\nsuite = [[\"make\", \"test\"]]\n");
    git.commit(git.repo(), "manifest");
    const std::string wt = git.add_worktree("ENG-1", "kivo/ENG-1");
    git.write(wt, "src/a.cpp", "a");
    git.commit(wt, "work");
    std::stop_source stop;
    // Requested before the call, so the outcome does not depend on timing. Without the stop check
    // after the measurement, a cut-off git would pass for an unreadable diff and be recorded as a
    // full profile.
    stop.request_stop();
    context.stop = stop.get_token();
    std::vector<ProofIssueFact> telemetry;

    // A stop cuts the diff's git short: that is no unreadable diff, and nothing may be written.
    const auto selected =
        select_profile_before_review(context, telemetry, "ENG-1", "repo", wt, std::nullopt);
    EXPECT_EQ(selected, run_stopped());
    // The check comes before both writes, so neither telemetry nor the journal may hold a trace of
    // the stopped selection.
    EXPECT_THAT(telemetry, testing::IsEmpty());
    auto state = context.store->load_run_state("goal-1");
    ASSERT_TRUE(state.has_value());
    EXPECT_THAT(state->actions, testing::IsEmpty());
}

}  // namespace
}  // namespace kivo_core::scheduler
