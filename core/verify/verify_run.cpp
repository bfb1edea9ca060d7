#include "core/verify/verify_run.h"

#include <fmt/format.h>

#include <chrono>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/util/clock.h"
#include "core/util/debug_text.h"
#include "core/util/redact.h"
#include "core/verify/commands.h"
#include "core/verify/git.h"
#include "core/verify/manifest.h"
#include "core/verify/path_component.h"
#include "core/verify/proof_context.h"
#include "core/verify/proof_lock.h"
#include "core/verify/proof_store.h"
#include "core/verify/red_on_revert.h"
#include "core/verify/repo_base.h"
#include "core/verify/uncommitted.h"
#include "core/verify/verify_action.h"

namespace kivo_core::verify {

namespace fs = std::filesystem;

namespace {

// One verify run's view of its board and journal.
class RunRecorder {
  public:
    RunRecorder(scheduler::VerifyBoard& board, std::string_view repo, std::string_view issue)
        : board_(board), repo_(repo), issue_(issue) {}

    void action(std::string_view kind, std::string why) const {
        record_verify_action(board_, repo_, issue_, kind, std::move(why));
    }
    // Every Error leaves the rate-limited flag false and one verify-error row.
    VerifyVerdict error(std::string why) const {
        scheduler::record_verify_rate_limited(board_, issue_, false);
        action("verify-error", told(std::move(why)));
        return VerifyVerdict::Error;
    }
    VerifyVerdict fail(std::string_view text) const {
        scheduler::record_verify_verdict_text(board_, issue_, told(std::string(text)));
        return VerifyVerdict::Fail;
    }
    void set_aside(const std::vector<std::string>& paths) { aside_ = &paths; }
    // A run that judged the commit without files the checkout held beside it names them
    // first: the fix session learns what its tree had that the commit lacks.
    std::string told(std::string text) const {
        if (!aside_ || aside_->empty()) return text;
        return fmt::format("{}\n{}", not_committed_line(*aside_), text);
    }
    void cache_status(std::string text) const {
        scheduler::record_proof_cache_status(board_, issue_, std::move(text));
    }
    void bypass(const std::string& reason) const {
        cache_status("bypass:" + reason);
        action("verify-cache-bypass", reason);
    }
    VerifyVerdict hit(std::string_view key12) const {
        cache_status(fmt::format("hit:{}", key12));
        action("verify-cache-hit", fmt::format("proof {}", key12));
        return VerifyVerdict::Pass;
    }

  private:
    scheduler::VerifyBoard& board_;
    std::string_view repo_;
    std::string_view issue_;
    const std::vector<std::string>* aside_ = nullptr;
};

// Command output quoted into a stored text may carry a credential.
std::string storable(std::string_view text) {
    return util::text_or_notice(text, util::kCheckDetailsHiddenNotice);
}

std::string joined(const std::vector<std::string>& names) {
    return fmt::format("{}", fmt::join(names, ", "));
}

// The proof cache as far as this run got: a lookup and the lock it holds, or nothing when the
// run goes uncached.
struct CacheHold {
    std::optional<ProofLookup> lookup{};
    std::optional<ProofLock> lock{};
    util::MonoTime started{};  // when the lock was taken: the proof's duration runs from here
    // The lookup's status of the run directory, when the lock came without a wait: only git's
    // reads ran there since, and the set-aside of untracked files and the refusal of uncommitted
    // work may take it as their answer.
    std::optional<TreeStatus> status{};
    // That status listed no change of tracked files.
    bool tracked_clean() const { return status && status->changed.empty(); }
};

// Looks the proof up, and takes its lock on a miss. A verdict when a stored proof decides the
// run; none with `hold` filled (or left empty for an uncached run) when the commands must run.
std::optional<VerifyVerdict> consult_cache(const RunRecorder& rec, const fs::path& repo_dir,
                                           const std::optional<fs::path>& worktree,
                                           const VerifyManifest& manifest, VerifyProfile profile,
                                           const std::vector<std::string>& tests,
                                           const ReadBeforeVerify& read, std::stop_token stop,
                                           CacheHold& hold) {
    const auto status = read.status ? std::expected<TreeStatus, std::string>(*read.status)
                                    : read_tree_status(worktree.value_or(repo_dir), stop);
    if (status) hold.status = *status;
    auto lookup =
        prepare_proof_lookup(repo_dir, worktree, status, manifest, profile, tests, stop, read);
    if (stop.stop_requested()) return std::nullopt;
    if (!lookup) {
        rec.bypass(lookup.error());
        return std::nullopt;
    }
    const std::string key12 = lookup->key.substr(0, 12);
    if (read_cached_proof(*lookup)) return rec.hit(key12);

    // A wait for the lock is a wait for another run of the same key, which may have worked in
    // this very directory: the status read before it no longer stands then.
    bool waited = false;
    auto acquired =
        acquire_proof_lock(*lookup, stop, util::system_clock(),
                           [&waited](std::chrono::nanoseconds d, const std::stop_token& s) {
                               waited = true;
                               return util::sleep_unless_stopped(d, s);
                           });
    if (waited) hold.status.reset();
    if (stop.stop_requested()) return std::nullopt;  // a lock taken meanwhile goes with `acquired`
    if (std::holds_alternative<ProofCacheHit>(acquired)) return rec.hit(key12);
    if (auto* reason = std::get_if<std::string>(&acquired)) {
        rec.bypass(*reason);
        return std::nullopt;
    }
    hold.lock.emplace(std::move(std::get<ProofLock>(acquired)));
    hold.started = std::chrono::steady_clock::now();
    hold.lookup = std::move(*lookup);
    rec.cache_status(fmt::format("miss:{}", key12));
    rec.action("verify-cache-miss", fmt::format("proof {}", key12));
    return std::nullopt;
}

// What the red-on-revert check of the nominated tests means for the run: a verdict when it
// ends the run, none when the suite decides.
std::optional<VerifyVerdict> judge_red_on_revert(const RunRecorder& rec,
                                                 const RedOnRevertOutcome& outcome,
                                                 const std::vector<std::string>& tests) {
    return std::visit(
        [&](const auto& o) -> std::optional<VerifyVerdict> {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, RedOnRevertOutcome::Red>) {
                rec.action(
                    "verify-red-on-revert",
                    fmt::format("номинированные тесты красные на откате: [{}]", joined(tests)));
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, RedOnRevertOutcome::Skipped>) {
                rec.action("verify-revert-skipped", o.reason);
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, RedOnRevertOutcome::Vacuous>) {
                const std::string green = joined(o.green);
                rec.action(
                    "verify-vacuous",
                    fmt::format("тесты-пустышки (зелёные на откате имплементации): [{}]", green));
                return rec.fail(fmt::format(
                    "red-on-revert: тесты [{}] зелёные без имплементации — покрытие фиктивно",
                    green));
            } else {
                return rec.error("red-on-revert: " + o.text);
            }
        },
        outcome.value);
}

}  // namespace

std::optional<fs::path> verified_repo_dir(const scheduler::VerifyBoard& board,
                                          std::string_view repo) {
    // Anything but one plain name would lead the repository directory, and with it the
    // commands of the manifest found there, out of the repositories' directory.
    if (!scheduler::is_path_component(repo)) return std::nullopt;
    return (board.repo_base ? *board.repo_base : scheduler::repo_base()) / repo;
}

std::optional<VerifyVerdict> run_verify(scheduler::VerifyBoard& board, std::string_view repo,
                                        std::string_view issue,
                                        const std::optional<fs::path>& worktree,
                                        const std::vector<std::string>& tests,
                                        VerifyProfile profile, std::stop_token stop,
                                        const ReadBeforeVerify& read, ReadAfterVerify* after) {
    RunRecorder rec(board, repo, issue);
    const std::optional<fs::path> trusted = verified_repo_dir(board, repo);
    if (!trusted) {
        return rec.error(fmt::format("недопустимое имя репозитория {} — verify отказан",
                                     util::debug_quote(repo)));
    }
    // The repository's own manifest decides which checks run: a worktree's copy is written by
    // the agent under verification.
    const fs::path& repo_dir = *trusted;
    auto manifest = load_verify_manifest(repo_dir);
    if (!manifest) return rec.error(manifest.error());
    const fs::path run_dir = worktree.value_or(repo_dir);

    CacheHold hold;  // released on every way out
    if (auto decided =
            consult_cache(rec, repo_dir, worktree, *manifest, profile, tests, read, stop, hold)) {
        return decided;
    }
    if (stop.stop_requested()) return std::nullopt;

    // The commands judge the commit: the untracked files are moved out of the checkout while
    // they run and given back when the run ends (after the reset below, before the cache lock
    // is released), replacing what the run wrote at their paths.
    auto untracked = [&]() -> std::expected<std::vector<std::string>, std::string> {
        auto listed = read_tree_status(run_dir, stop);
        if (!listed) return std::unexpected(std::move(listed.error()));
        return std::move(listed->untracked);
    };
    std::optional<UntrackedAside> aside;
    {
        auto listed = hold.status ? std::expected<std::vector<std::string>, std::string>(
                                        hold.status->untracked)
                                  : untracked();
        if (stop.stop_requested()) return std::nullopt;
        if (!listed) {
            return rec.error(storable("незакоммиченные файлы не отделить от коммита: " +
                                      listed.error()));
        }
        auto moved = UntrackedAside::set_aside(run_dir, std::move(*listed), untracked);
        if (stop.stop_requested()) return std::nullopt;
        if (!moved) {
            return rec.error(storable("неотслеживаемые файлы не отложены на время проверки: " +
                                      moved.error()));
        }
        aside.emplace(std::move(*moved));
        rec.set_aside(aside->paths());
    }

    // Told before prepare: a file prepare rewrites is no one's uncommitted work. Set only when
    // the worktree's tracked files were as committed before prepare ran: what prepare, the
    // revert and the suite change in them is then the run's own, and is reset when the run
    // ends (before its cache lock is released). The suite's processes are gone by then, so a
    // status that finds nothing to reset is the caller's answer too.
    const std::optional<RedOnRevertOutcome> refused =
        refuse_uncommitted_work(run_dir, hold.tracked_clean());
    std::optional<ResetToHeadOnExit> reset_at_end;
    if (!refused) reset_at_end.emplace(run_dir, after ? &after->tracked_clean : nullptr);
    if (profile != VerifyProfile::full) {
        rec.action("verify-revert-skipped", fmt::format("профиль {} не запускает red-on-revert",
                                                        verify_profile_name(profile)));
    } else {
        auto planned = plan_red_on_revert(run_dir, manifest->single_test, tests);
        const auto* plan = std::get_if<RevertPlan>(&planned);
        if (plan && refused) return *judge_red_on_revert(rec, *refused, tests);

        if (!manifest->prepare.empty()) {
            auto prepared = run_suite(board.verify_deadline, manifest->prepare, run_dir, stop);
            if (!prepared) return std::nullopt;
            if (prepared->verdict != VerifyVerdict::Pass) {
                return rec.error(storable("verify-prepare: " + prepared->text));
            }
        }
        std::optional<RedOnRevertOutcome> revert =
            plan ? red_on_revert(run_dir, *plan, *manifest->single_test, tests,
                                 board.verify_deadline, stop)
                 : std::get<RedOnRevertOutcome>(std::move(planned));
        if (!revert) return std::nullopt;
        if (auto decided = judge_red_on_revert(rec, *revert, tests)) return decided;
    }

    const Recipe recipe = proof_recipe(*manifest, profile, tests);
    auto suite = run_suite(board.verify_deadline, recipe.suite, run_dir, stop);
    if (!suite) return std::nullopt;
    if (suite->verdict == VerifyVerdict::Error) return rec.error(std::move(suite->text));
    if (suite->verdict == VerifyVerdict::Fail) return rec.fail(suite->text);

    if (hold.lock) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - hold.started);
        const Step step{
            .cmd = fmt::format("native verify profile {}", verify_profile_name(profile)),
            .exit = 0,
            .duration_ms = static_cast<std::uint64_t>(elapsed.count()),
        };
        if (auto published = publish_proof(*hold.lookup, {step}); !published) {
            rec.cache_status("bypass:publish: " + published.error());
            rec.action("verify-cache-publish-error", published.error());
        }
    }
    return VerifyVerdict::Pass;
}

}  // namespace kivo_core::verify
