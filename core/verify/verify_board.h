#pragma once

// What a goal run has learned about each issue's verification, shared by reference among the
// run's tasks and its verify runs: whether a proven verdict waits for the tracker's rate
// window, its last verdict text, how the proof cache answered and why its last publication
// failed. Four maps, each behind its own mutex, and the tracker's refusal of the run's key,
// behind one more; nobody holds two at once. Beside them, what every
// verify run of the goal needs: where its journal rows go, the tracker client, the repositories'
// directory and the overall limit of one run.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/linear/client.h"
#include "core/store/run_store.h"
#include "core/util/env.h"
#include "core/util/mutex.h"
#include "core/util/thread_annotations.h"

namespace kivo_core::scheduler {

// Values keyed by issue identifier behind one mutex. A writer that throws while holding it
// leaves the map unreliable: from then on every lookup answers none instead of a value that
// may be half written.
template <class V>
class IssueMap {
  public:
    explicit IssueMap(std::string_view lock_name) : mu_(lock_name) {}

    // Runs fn(map) under the mutex; an exception leaving fn marks the map spoiled and goes on.
    template <class Fn>
    void update(Fn&& fn) {
        util::MutexLock lock(mu_);
        try {
            std::forward<Fn>(fn)(values_);
        } catch (...) {
            spoiled_ = true;
            throw;
        }
    }

    // A copy of the value stored for `issue` (exact match); none when absent or spoiled.
    std::optional<V> find(std::string_view issue) const {
        util::MutexLock lock(mu_);
        if (spoiled_) return std::nullopt;
        auto it = values_.find(issue);
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }

  private:
    mutable util::Mutex mu_;
    std::map<std::string, V, std::less<>> values_ GUARDED_BY(mu_);
    bool spoiled_ GUARDED_BY(mu_) = false;
};

struct VerifyBoard {
    VerifyBoard(std::string run_id, std::optional<store::RunStore> store,
                linear::LinearClient linear)
        : run_id(std::move(run_id)), store(std::move(store)), linear(std::move(linear)) {}

    std::string run_id;      // the run the verify journal rows belong to
    std::optional<store::RunStore> store;  // where they go; none: nothing is journalled
    linear::LinearClient linear;  // moves the issues' workflow states
    std::optional<std::filesystem::path> repo_base{};  // the repositories' directory; none: repo_base()
    // The overall limit of one verify run, lock wait included; none: unlimited.
    std::optional<std::chrono::milliseconds> verify_deadline{};

    // True: a PASS was proven but the tracker's rate limit deferred its publication; false:
    // the last verification or publication failed otherwise (a FAIL held back is a Fail).
    IssueMap<bool> pass_published{"pass published lock"};
    IssueMap<std::string> verdict_text{"verdict text lock"};  // last verify verdict text
    IssueMap<std::string> proof_cache_status{"proof cache status lock"};
    // Why the issue's last publication did not reach the tracker, the tracker's error
    // included; absent when it did, or when nothing was published.
    IssueMap<std::string> publish_failure{"publish failure lock"};

    // The first refusal of the run's key at a state change ("ENG-1: linear: unauthorized"):
    // no later change can go through, so the run ends on it.
    mutable util::Mutex refusal_mu{"key refusal lock"};
    std::optional<std::string> key_refusal GUARDED_BY(refusal_mu);
};

// Sets the issue's rate-limited flag (the `pass_published` map).
void record_verify_rate_limited(VerifyBoard& board, std::string_view issue, bool flag);
// Sets how the proof cache answered for the issue.
void record_proof_cache_status(VerifyBoard& board, std::string_view issue, std::string text);
// Sets the issue's verdict text; a text that may quote a credential is stored as the fixed
// notice instead, never cut short.
void record_verify_verdict_text(VerifyBoard& board, std::string_view issue, std::string_view text);

// Sets (or, with none, clears) why the issue's last publication failed; a text that may
// quote a credential is stored as the fixed notice instead.
void record_publish_failure(VerifyBoard& board, std::string_view issue,
                            std::optional<std::string_view> text);

// Keeps the tracker's refusal of the run's key at a state change of `issue` (`text`: its
// words), unless an earlier one is kept; a text that may quote a credential is stored as the
// fixed notice instead.
void record_key_refusal(VerifyBoard& board, std::string_view issue, std::string_view text);
// The first refusal of the run's key kept on the board, "<issue>: <the tracker's words>"; none
// while the tracker has taken it.
std::optional<std::string> key_refusal(const VerifyBoard& board);

// Whether a verdict of the issue waits for the tracker's rate window; none for an issue never
// recorded (not false).
std::optional<bool> pass_published(const VerifyBoard& board, std::string_view issue);
// The issue's last verdict text, or none.
std::optional<std::string> verify_verdict_text(const VerifyBoard& board, std::string_view issue);
// Why the issue's last publication failed, or none (it did not, or nothing was published).
std::optional<std::string> publish_failure(const VerifyBoard& board, std::string_view issue);
// How the proof cache answered for the issue, or none.
std::optional<std::string> proof_cache_status(const VerifyBoard& board, std::string_view issue);

// How long one verification of the run may take, from KIVO_VERIFY_TIMEOUT_SEC (seconds,
// trimmed, optional "+"): 900 s when unset or invalid; none (no limit) for 0. The one reading
// of the setting, for the runner's time-out and the board's deadline alike.
std::optional<std::chrono::seconds> verify_timeout_from_env(
    const util::EnvLookup& env = util::env_text);

}  // namespace kivo_core::scheduler
