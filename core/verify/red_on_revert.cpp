/*
 * Checks that the nominated tests really depend on the branch's implementation: it takes that
 * implementation back to the merge base and expects every test to fail. plan_red_on_revert only
 * reads, and gives either the paths to revert or the outcome that makes a run pointless.
 * red_on_revert then changes the worktree, runs the tests one by one and resets the tree on
 * leaving. It does not look for uncommitted changes itself, so refuse_uncommitted_work has to come
 * before it.
 */
#include "core/verify/red_on_revert.h"

#include <fmt/format.h>

#include <csignal>
#include <expected>

#include "core/util/debug_text.h"
#include "core/util/fd.h"
#include "core/util/subprocess.h"
#include "core/util/text.h"
#include "core/verify/commands.h"
#include "core/verify/git.h"

namespace kivo_core::verify {

namespace {

using Outcome = RedOnRevertOutcome;

constexpr std::size_t kMaxTestNameBytes = 256;
constexpr std::string_view kNamePlaceholder = "{name}";

// Skipped means the check does not apply to this branch or manifest; Error below means it applied
// but could not be carried out.
Outcome skipped(std::string reason) {
    return Outcome{Outcome::Skipped{std::move(reason)}};
}
Outcome error(std::string text) {
    return Outcome{Outcome::Error{std::move(text)}};
}

// `single_test` with every "{name}" in every word replaced by `name`.
Command fill_name(const Command& single_test, std::string_view name) {
    Command command;
    command.reserve(single_test.size());
    for (const std::string& word : single_test) {
        std::string filled;
        std::size_t from = 0;
        // The search runs over `word`, not `filled`, so an inserted name is not scanned again.
        // With the name "T.a", "x{name}y{name}" takes "x" and the name, goes on from 7, takes "y"
        // and the name, and ends at 14 as "xT.ayT.a".
        for (std::size_t hit; (hit = word.find(kNamePlaceholder, from)) != std::string::npos;
             from = hit + kNamePlaceholder.size()) {
            filled.append(word, from, hit - from);
            filled += name;
        }
        filled.append(word, from);
        command.push_back(std::move(filled));
    }
    return command;
}

enum class TestEnd { green, red, deadline, stopped };

// Runs one test as verification starts every command, its output to the null device: only
// the exit status counts. What the test left running in its process group is killed when it
// ends, so that nothing of it can touch the worktree after the reset.
std::expected<TestEnd, util::SpawnError> run_single_test(const Command& command,
                                                         const std::filesystem::path& dir,
                                                         util::Deadline deadline,
                                                         const std::stop_token& stop) {
    util::SpawnOptions options = verify_command_options(command, dir);
    options.out = util::Stdio::null;
    options.err = util::Stdio::null;
    auto child = util::Subprocess::spawn(options);
    if (!child) return std::unexpected(child.error());
    const std::optional<util::ExitStatus> status = child->wait_exit(deadline, stop);
    if (!status) {
        child->kill_and_reap();
        kill_leftovers(child->marker());
        // When the stop and the deadline both have come, the stop wins, so a cancelled run is not
        // reported as a test that ran out of time.
        return stop.stop_requested() ? TestEnd::stopped : TestEnd::deadline;
    }
    // The unreaped leader keeps the group id from being reused until the kill is sent.
    child->kill_group(SIGKILL);
    child->reap();
    kill_leftovers(child->marker());
    return status->success() ? TestEnd::green : TestEnd::red;
}

}  // namespace

// Accepts 1 to 256 bytes of ASCII letters, digits, '.', ':' and '_', not starting with '.' or ':'.
// "Suite.Case_1" passes; ".x", "a/b" and "-v" do not. A name put into the template therefore
// brings no spaces, quotes, slashes or leading dash.
bool is_valid_test_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxTestNameBytes) return false;
    if (name.front() == '.' || name.front() == ':') return false;
    for (const char c : name) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '.' && c != ':' && c != '_') return false;
    }
    return true;
}

std::variant<RevertPlan, RedOnRevertOutcome> plan_red_on_revert(
    const std::filesystem::path& run_dir, const std::optional<Command>& single_test,
    const std::vector<std::string>& tests) {
    if (tests.empty()) return skipped("нет номинированных тестов (путь без судьи)");
    if (!single_test) {
        return skipped("в манифесте нет single_test шаблона — red-on-revert не применим");
    }
    for (const std::string& name : tests) {
        if (!is_valid_test_name(name)) {
            return error(
                fmt::format("невалидное имя номинированного теста: {}", util::debug_quote(name)));
        }
    }

    RevertPlan plan;
    // The remote branch is asked first and the local one is the fallback: a failed or blank answer
    // moves on to the next, and `base` stays empty only if neither gave a commit.
    for (const std::string_view reference : {"origin/main", "main"}) {
        const auto found = verify_git(run_dir, git_args::merge_base(reference));
        if (found && !util::trim(*found).empty()) {
            plan.base = std::string(util::trim(*found));
            break;
        }
    }
    if (plan.base.empty()) return error("merge-base с main/origin/main не резолвится");

    const auto listing = verify_git(run_dir, git_args::diff_names(plan.base));
    if (!listing) return error(listing.error());
    const std::vector<std::string> files = implementation_files(*listing);
    if (files.empty())
        return skipped("дифф ветки без имплементационных файлов — откатывать нечего");

    // A path the base commit has goes to `restore`, to get its old content back; one it lacks was
    // added by the branch and goes to `remove`.
    for (const std::string& path : files) {
        (verify_git(run_dir, git_args::cat_file_exists(plan.base, path)) ? plan.restore
                                                                         : plan.remove)
            .push_back(path);
    }
    return plan;
}

// An empty result means the revert may go ahead. A failing git status refuses it too, since the
// tree's state is then unknown.
std::optional<RedOnRevertOutcome> refuse_uncommitted_work(const std::filesystem::path& run_dir,
                                                          bool found_clean) {
    // The tracked changes are a part of every change: none at all leaves none of them.
    if (found_clean) return std::nullopt;
    const auto changes = verify_git(run_dir, git_args::status_tracked_changes());
    if (!changes) return error(changes.error());
    if (util::trim(*changes).empty()) return std::nullopt;
    return error(
        fmt::format("worktree {} с незакоммиченными изменениями отслеживаемых файлов — откат "
                    "имплементации запрещён",
                    run_dir.native()));
}

std::optional<RedOnRevertOutcome> red_on_revert(const std::filesystem::path& run_dir,
                                                const RevertPlan& plan, const Command& single_test,
                                                const std::vector<std::string>& tests,
                                                std::optional<std::chrono::milliseconds> timeout,
                                                std::stop_token stop) {
    if (stop.stop_requested()) return std::nullopt;

    // Declared before the first change to the tree, so its destructor runs on every return below,
    // failed git steps included. The stop check above comes earlier and leaves the tree untouched.
    const ResetToHeadOnExit reset(run_dir);
    if (!plan.restore.empty()) {
        const auto restored =
            verify_git(run_dir, git_args::checkout_paths(plan.base, plan.restore));
        if (!restored) return error(fmt::format("откат имплементации упал: {}", restored.error()));
    }
    if (!plan.remove.empty()) {
        const auto removed = verify_git(run_dir, git_args::remove_paths(plan.remove));
        if (!removed) {
            return error(
                fmt::format("удаление добавленной имплементации упало: {}", removed.error()));
        }
    }

    // One deadline covers all the tests together, counted from after the git steps. With a timeout
    // of 60 s, a first test that takes 50 s leaves 10 s for the rest.
    const util::Deadline deadline = deadline_after(timeout);
    std::vector<std::string> green;
    for (const std::string& name : tests) {
        const Command command = fill_name(single_test, name);
        if (command.empty()) return error("пустой single_test шаблон");
        const auto ended = run_single_test(command, run_dir, deadline, stop);
        if (!ended) {
            return error(fmt::format("spawn single_test для {} упал: {}", name,
                                     util::os_error_text(ended.error().code)));
        }
        // A stop or a deadline ends the whole run and drops the green names gathered so far. Green
        // and red both go on, so that a Vacuous outcome names every test that passed.
        switch (*ended) {
            case TestEnd::stopped:
                return std::nullopt;
            case TestEnd::deadline:
                return error(fmt::format("дедлайн на тесте {}", name));
            case TestEnd::green:
                green.push_back(name);
                break;
            case TestEnd::red:
                break;
        }
    }
    // One green test is enough: of three tests with two red, the outcome is Vacuous with the one
    // name. An empty `tests` would end as Red, which the first check of plan_red_on_revert rules
    // out.
    if (!green.empty()) return Outcome{Outcome::Vacuous{std::move(green)}};
    return Outcome{Outcome::Red{}};
}

}  // namespace kivo_core::verify
