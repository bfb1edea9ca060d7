#include "core/verify/verify_entry.h"

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <utility>

#include "core/util/clock.h"
#include "core/util/task.h"
#include "core/util/wait.h"
#include "core/verify/publication.h"
#include "core/verify/verify_action.h"
#include "core/verify/verify_run.h"

namespace kivo_core::verify {

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The deadline `limit` from now; none without a limit or when the sum is beyond the clock.
util::Deadline overall_deadline(std::optional<milliseconds> limit) {
    if (!limit) return std::nullopt;
    const util::MonoTime now = std::chrono::steady_clock::now();
    if (*limit > std::chrono::duration_cast<milliseconds>(util::MonoTime::max() - now)) {
        return std::nullopt;
    }
    return now + *limit;
}

// Runs the verification on a task of its own until it ends, the board's deadline passes or
// `stop` is requested; in the two latter cases the run is stopped and waited for until it has
// unwound. `deadline_text` words the journal row of a passed deadline from the limit's ms.
VerifyVerdict run_under_deadline(scheduler::VerifyBoard& board, std::string_view issue,
                                 std::string_view repo, const std::optional<fs::path>& worktree,
                                 const std::vector<std::string>& tests, VerifyProfile profile,
                                 const std::stop_token& stop, const ReadBeforeVerify& read,
                                 ReadAfterVerify* after,
                                 const std::function<std::string(long long)>& deadline_text) {
    const util::Deadline deadline = overall_deadline(board.verify_deadline);
    std::stop_source run_stop;
    auto task = util::spawn("kivo_core::verify", [&](std::stop_token) {
        return run_verify(board, repo, issue, worktree, tests, profile, run_stop.get_token(),
                          read, after);
    });
    std::stop_callback forward(stop, [&run_stop] { run_stop.request_stop(); });

    auto ended = task.outcome({}, deadline);
    const bool timed_out = !ended;
    if (timed_out) {
        run_stop.request_stop();
        // Unbounded on purpose: every wait of the run wakes on its stop, and the abandoned run
        // must have killed its children and reset the worktree before anyone goes on.
        ended = task.outcome({});
    }
    if (timed_out) {
        scheduler::record_verify_rate_limited(board, issue, false);
        record_verify_action(board, repo, issue, "verify-error",
                             deadline_text(static_cast<long long>(board.verify_deadline->count())));
        return VerifyVerdict::Error;
    }
    if (!ended || ended->end != util::TaskEnd::finished || !ended->value || !*ended->value) {
        return VerifyVerdict::Error;  // stopped by the caller, or the run failed and was logged
    }
    return **ended->value;
}

}  // namespace

VerifyVerdict verify(scheduler::VerifyBoard& board, std::string_view issue, std::string_view repo,
                     const std::optional<fs::path>& worktree, const std::vector<std::string>& tests,
                     std::stop_token stop) {
    const VerifyVerdict verdict = run_under_deadline(
        board, issue, repo, worktree, tests, VerifyProfile::full, stop, {}, nullptr,
        [](long long ms) {
            return fmt::format(
                "verify timeout: общий дедлайн {} мс исчерпан (prepare + "
                "red-on-revert + suite)",
                ms);
        });
    return publish_verify_verdict(board, issue, repo, verdict, stop);
}

VerifyVerdict verify_profile(scheduler::VerifyBoard& board, std::string_view issue,
                             std::string_view repo, const std::optional<fs::path>& worktree,
                             const std::vector<std::string>& tests, VerifyProfile profile,
                             std::stop_token stop, const ReadBeforeVerify& read,
                             ReadAfterVerify* after) {
    return run_under_deadline(board, issue, repo, worktree, tests, profile, stop, read, after,
                              [profile](long long ms) {
                                  return fmt::format(
                                      "verify timeout: профиль {} исчерпал общий дедлайн {} мс",
                                      verify_profile_name(profile), ms);
                              });
}

}  // namespace kivo_core::verify
