#pragma once

// The run's journal: every decision of the goal runner and its stages becomes one row of the
// run store's `actions` table (decision = the kind, why = the message, auto = "scheduler").
// The journal is best effort: a row that cannot be written never stops the run.

#include <string>
#include <string_view>

#include "core/scheduler/runner_context.h"
#include "core/verify/verify_board.h"

namespace kivo_core::scheduler {

// Appends one row with empty repo, issue and request id. Without a store, or once the run is
// stopped, nothing happens.
void record_journal(const RunnerContext& context, std::string_view kind, std::string message);

// The same with the issue and request id columns set (repo stays empty).
void record_issue_journal(const RunnerContext& context, std::string_view kind,
                          std::string_view issue, std::string_view request_id, std::string message);

// Gives up a publication of `issue` that did not reach the tracker: one WARN naming the issue
// and why (`e`, the verdict board's record of the tracker's error), and one "publish-failed"
// row, "{issue}: {reason}". The reason, for the run's escalation: `what`, ": " and why.
std::string record_publish_failed(const RunnerContext& context, const VerifyBoard& board,
                                  std::string_view issue, std::string_view what);

// The session key of issue `identifier` in the run: "<prefix>:<identifier>", or the
// identifier itself when the run has no key prefix.
std::string session_key_for(const RunnerContext& context, std::string_view identifier);

// Whether `key` names a session of this run: every key when the run has no key prefix,
// otherwise "<prefix>:" followed by at least one character.
bool is_run_session_key(const RunnerContext& context, std::string_view key);

}  // namespace kivo_core::scheduler
